#include "LiveSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/LineWriter.h"
#include "Common/Testing/ScratchFolder.h"
#include "StreamingTimelineConfig.h"

namespace mervane::diarizer {
namespace {

// An engine that marks slot 0 speaking in every whole 80 ms frame (1280 samples) fed so far,
// and fails on a block whose first sample is negative.
class FakeEngine final : public LiveDiarizing {
 public:
  FakeEngine() : timeline_(voxtrel::DiarizerTimelineConfig::defaultConfig(2, 0.08f)) {}
  voxtrel::DiarizerTimeline& timeline() override { return timeline_; }
  std::optional<int> numSpeakers() const override { return 2; }
  void feed(std::span<const float> samples) override {
    if (!samples.empty() && samples[0] < 0)
      throw std::runtime_error("bad block");
    fed += samples.size();
    std::vector<float> frames;
    for (; framesOut < static_cast<std::int64_t>(fed / 1280); ++framesOut) {
      frames.push_back(0.9f);
      frames.push_back(0.1f);
    }
    timeline_.addPredictions(frames, {});
  }
  void finish() override {
    finished = true;
    timeline_.finalize();
  }

  std::size_t fed = 0;
  std::int64_t framesOut = 0;
  bool finished = false;

 private:
  voxtrel::DiarizerTimeline timeline_;
};

struct SessionRun {
  std::vector<std::string> lines;
  int status = -1;
  std::int64_t ringSize = 0;
  std::int64_t dropped = 0;
};

// Runs a session reading `input` from a file and collects its output lines.
SessionRun runSession(FakeEngine& engine, const std::string& input) {
  testing::ScratchFolder folder;
  const auto inPath = folder.write("in.raw", input);
  const auto outPath = folder.path() / "out.jsonl";
  SessionRun result;
  {
    const int in = ::open(inPath.c_str(), O_RDONLY);
    std::FILE* file = std::fopen(outPath.c_str(), "w");
    LineWriter out(fileno(file));
    LineWriter err(fileno(file));
    LiveVoiceprints voiceprints(LiveVoiceprintOptions{}, nullptr);
    LiveSession session(engine, voiceprints, Streams{out, err});
    result.status = session.run(in);
    result.ringSize = session.ring().size();
    result.dropped = session.ring().droppedSamples();
    std::fclose(file);
    ::close(in);
  }
  std::ifstream in(outPath);
  for (std::string line; std::getline(in, line);)
    result.lines.push_back(line);
  return result;
}

std::string floats(std::size_t count, float value) {
  std::string bytes(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(bytes.data() + 4 * i, &value, 4);
  return bytes;
}

TEST(LiveSessionTest, ClosedInputGivesAnEmptySnapshotThenDone) {
  FakeEngine engine;
  const auto run = runSession(engine, "");
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(engine.finished);
  EXPECT_EQ(
      (std::vector<std::string>{"{\"type\":\"snapshot\",\"segments\":[]}", "{\"type\":\"done\"}"}),
      run.lines);
}

TEST(LiveSessionTest, FirstFeedIsFollowedBySnapshotAndTheEndByAFinalOne) {
  FakeEngine engine;
  // 2 s of audio read at once: a snapshot after the first feed, the final one, then done.
  const auto run = runSession(engine, floats(32000, 0.5f) + "\x01\x02");
  ASSERT_EQ(3u, run.lines.size());
  EXPECT_EQ(32000u, engine.fed);
  EXPECT_EQ(0u, run.lines[0].find("{\"type\":\"snapshot\",\"segments\":["));
  EXPECT_EQ(
      "{\"type\":\"snapshot\",\"segments\":[{\"speakerId\":\"live-1\",\"startMs\":0,"
      "\"endMs\":2000,\"qualityScore\":1}]}",
      run.lines[1]);
  EXPECT_EQ("{\"type\":\"done\"}", run.lines[2]);
}

TEST(LiveSessionTest, FortySecondsLeaveTheLastThirtyInTheRing) {
  FakeEngine engine;
  const auto run = runSession(engine, floats(640000, 0.5f));
  EXPECT_EQ(640000u, engine.fed);
  EXPECT_EQ(480000, run.ringSize);
  EXPECT_EQ(160000, run.dropped);
}

TEST(LiveSessionTest, FailedFeedReportsAndTheSessionGoesOn) {
  FakeEngine engine;
  const auto run = runSession(engine, floats(1280, -0.5f));
  ASSERT_EQ(3u, run.lines.size());
  EXPECT_EQ("{\"type\":\"error\",\"error\":\"process failed: bad block\"}", run.lines[0]);
  EXPECT_EQ("{\"type\":\"done\"}", run.lines[2]);
}

TEST(LiveSessionTest, TimelineSettingsComeFromTheOptions) {
  const auto defaults = streamingTimelineConfig(CommandLine({"x"}), 8, 0.01f);
  EXPECT_EQ(8, defaults.numSpeakers);
  EXPECT_EQ(0.5f, defaults.onsetThreshold);
  EXPECT_EQ(0.35f, defaults.offsetThreshold);
  EXPECT_EQ((std::vector<int>{16, 24, 40, 50}),
            (std::vector<int>{defaults.onsetPadFrames, defaults.offsetPadFrames,
                              defaults.minFramesOn, defaults.minFramesOff}));
  const auto sortformer = streamingTimelineConfig(CommandLine({"x"}), 4, 0.08f);
  EXPECT_EQ((std::vector<int>{2, 3, 5, 6}),
            (std::vector<int>{sortformer.onsetPadFrames, sortformer.offsetPadFrames,
                              sortformer.minFramesOn, sortformer.minFramesOff}));
  const auto given = streamingTimelineConfig(
      CommandLine({"x", "--onset", "0.7", "--offset", "nope", "--min-off", "0.8"}), 4, 0.08f);
  EXPECT_EQ(0.7f, given.onsetThreshold);
  EXPECT_EQ(0.35f, given.offsetThreshold);
  EXPECT_EQ(10, given.minFramesOff);
  EXPECT_FALSE(given.maxStoredFrames.has_value());
  EXPECT_TRUE(given.storeSegments);
}

}  // namespace
}  // namespace mervane::diarizer
