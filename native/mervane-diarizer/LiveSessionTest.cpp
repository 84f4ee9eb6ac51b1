/*
 * Tests the live session against fake engines, reading from a file (runSession) or from a pipe
 * written by another thread (runOnPipe). FakeEngine counts samples and marks slot 0 in whole
 * frames. SlowEngine wraps it with a sleep of two seconds per second of audio, which forces drops
 * on live input or makes the reader wait on fast input. Output and error lines are read back from
 * files and compared.
 */
#include "LiveSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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
    offered += samples.size();
    // The throw comes before `fed` grows, so `offered` counts a failed block and `fed` does not.
    if (!samples.empty() && samples[0] < 0)
      throw std::runtime_error("bad block");
    fed += samples.size();
    std::vector<float> frames;
    // Frames follow the running total, so partial frames carry over: feeds of 1000 then 1000
    // samples give 0 frames, then 1.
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

  std::size_t offered = 0;  // every sample of every feed, also of those that failed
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
    // Both writers share one file, so the collected lines hold both streams in the order they were
    // written.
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
  // 2000 ms is 25 whole 80 ms frames, which is every frame the fake engine marked.
  EXPECT_EQ(
      "{\"type\":\"snapshot\",\"segments\":[{\"speakerId\":\"live-1\",\"startMs\":0,"
      "\"endMs\":2000,\"qualityScore\":1}]}",
      run.lines[1]);
  EXPECT_EQ("{\"type\":\"done\"}", run.lines[2]);
}

TEST(LiveSessionTest, FortySecondsLeaveTheLastThirtyInTheRing) {
  FakeEngine engine;
  // 40 s in; the ring keeps the last 30 s (480000 samples) and counts the other 160000 as dropped
  // from it.
  const auto run = runSession(engine, floats(640000, 0.5f));
  EXPECT_EQ(640000u, engine.fed);
  EXPECT_EQ(480000, run.ringSize);
  EXPECT_EQ(160000, run.dropped);
}

TEST(LiveSessionTest, FailedFeedReportsAndTheSessionGoesOn) {
  FakeEngine engine;
  // One block of negative samples fails once: an error line, then the final snapshot at index 1,
  // then done.
  const auto run = runSession(engine, floats(1280, -0.5f));
  ASSERT_EQ(3u, run.lines.size());
  EXPECT_EQ("{\"type\":\"error\",\"error\":\"process failed: bad block\"}", run.lines[0]);
  EXPECT_EQ("{\"type\":\"done\"}", run.lines[2]);
}

TEST(LiveSessionTest, TimelineSettingsComeFromTheOptions) {
  // A 0.01 s frame and a 0.08 s frame give different frame counts for the same default times.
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

// Takes two seconds of work for every second of audio: a machine too slow for its engine.
class SlowEngine final : public LiveDiarizing {
 public:
  voxtrel::DiarizerTimeline& timeline() override { return inner.timeline(); }
  std::optional<int> numSpeakers() const override { return inner.numSpeakers(); }
  void feed(std::span<const float> samples) override {
    // For example, 16000 samples (1 s) sleep 2,000,000 µs, which is 2 s.
    std::this_thread::sleep_for(std::chrono::microseconds(samples.size() * 2000000 / 16000));
    inner.feed(samples);
  }
  void finish() override { inner.finish(); }

  FakeEngine inner;
};

struct PipeSession {
  std::vector<std::string> out;
  std::vector<std::string> err;
  int status = -1;
  std::int64_t dropped = 0;
};

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Runs a session on the read end of a pipe that `writeInput` fills through `fd` (and closes);
// standard output goes to `out` when given, else to a file.
PipeSession runOnPipe(LiveDiarizing& engine, std::size_t backlogSamples,
                      const std::function<void(int fd)>& writeInput, int out = -1) {
  testing::ScratchFolder folder;
  int input[2];
  // A pipe, unlike a file, makes the reader thread wait on the writer as live input would.
  EXPECT_EQ(0, ::pipe(input));
  std::thread writer([&] { writeInput(input[1]); });
  PipeSession result;
  {
    const int outFd =
        out >= 0 ? out
                 : ::open((folder.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open((folder.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LineWriter outWriter(outFd);
    LineWriter errWriter(errFd);
    LiveVoiceprints voiceprints(LiveVoiceprintOptions{}, nullptr);
    LiveSession session(engine, voiceprints, Streams{outWriter, errWriter}, backlogSamples);
    result.status = session.run(input[0]);
    result.dropped = session.gaps().totalSamples();
    // A descriptor the caller passes in is left open for the caller to close.
    if (out < 0)
      ::close(outFd);
    ::close(errFd);
  }
  // Joined only after the session, since the session may still be reading what the writer sends.
  writer.join();
  ::close(input[0]);
  result.out = linesOf(folder.path() / "out");
  result.err = linesOf(folder.path() / "err");
  return result;
}

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Writes may be partial, so the loop repeats until every byte is out; a zero or failed write
    // returns false.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0)
      return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(LiveSessionTest, ASlowEngineDropsTheOldestAudioWithALineAndKeepsTheInputsTimes) {
  SlowEngine engine;
  // 1.5 s of audio written at real-time pace in 100 ms writes, a backlog of 0.25 s.
  constexpr std::size_t kWrites = 15;
  // The backlog is 4000 samples (0.25 s), fed 1600-sample writes every 100 ms. That pace matches
  // the wall clock, so the reader treats it as live and drops the oldest audio.
  const auto run = runOnPipe(engine, 4000, [](int fd) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kWrites; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
      writeAll(fd, floats(1600, 0.5f));
    }
    ::close(fd);
  });
  EXPECT_EQ(0, run.status);
  ASSERT_GT(run.dropped, 0);
  // Every sample is either fed or counted in a gap: 15 × 1600 = 24000.
  EXPECT_EQ(static_cast<std::int64_t>(kWrites * 1600), run.dropped + engine.inner.fed);
  // Every drop is in a line (here the end's, at least), each saying how far behind the session is.
  ASSERT_FALSE(run.err.empty());
  for (const auto& line : run.err)
    EXPECT_EQ(0u, line.find("[diarizer] live session ")) << line;
  EXPECT_NE(std::string::npos, run.err.back().find(" behind; dropped the oldest "))
      << run.err.back();
  EXPECT_NE(std::string::npos, run.err.back().find(" s in all)")) << run.err.back();
  // The engine heard less than 1.5 s, but the speech it marked spans the whole input.
  ASSERT_GE(run.out.size(), 2u);
  // The line just before "done" is the final snapshot.
  const auto final = run.out[run.out.size() - 2];
  const auto endAt = final.find("\"endMs\":");
  ASSERT_NE(std::string::npos, endAt) << final;
  const auto endMs = std::stoll(final.substr(endAt + 8));
  EXPECT_LE(endMs, 1500);
  // With the dropped spans added back, the turn ends within one 80 ms frame of the input's 1500
  // ms.
  EXPECT_GE(endMs, 1500 - 80);
  EXPECT_EQ("{\"type\":\"done\"}", run.out.back());
}

TEST(LiveSessionTest, AudioSentFasterThanRealTimeWaitsForTheEngineAndLosesNothing) {
  SlowEngine engine;
  // 12000 samples at once is 0.75 s, far more than half the 0.25 s bound ahead of the clock. So
  // the reader waits for room, and nothing is dropped or reported.
  const auto run = runOnPipe(engine, 4000, [](int fd) {
    writeAll(fd, floats(12000, 0.5f));  // 0.75 s at once
    ::close(fd);
  });
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0, run.dropped);
  EXPECT_EQ(12000u, engine.inner.fed);
  EXPECT_TRUE(run.err.empty());
}

TEST(LiveSessionTest, AGoneReaderStopsTheSessionWithALineAndStatusOne) {
  // Ignoring SIGPIPE turns a write to a pipe with no reader into a failed write instead of killing
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  FakeEngine engine;
  int output[2];
  ASSERT_EQ(0, ::pipe(output));
  ::close(output[0]);
  int inputEnd = -1;
  // The input stays open: the session must stop on its own, not at the end of input.
  const auto run = runOnPipe(
      engine, LiveBacklog::kDefaultCapacity,
      [&](int fd) {
        writeAll(fd, floats(16000, 0.5f));
        // The input end stays open until after the run, so only the refused output can end the
        // session.
        inputEnd = fd;
      },
      output[1]);
  ::close(output[1]);
  ::close(inputEnd);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(
      (std::vector<std::string>{"[diarizer] standard output is closed; live session stopped"}),
      run.err);
  // The session stops on the refused line, so the engine is not finished.
  EXPECT_FALSE(engine.finished);
}

TEST(LiveSessionTest, SixteenBitInputIsReportedOnceAndStillFed) {
  FakeEngine engine;
  // 128000 bytes of int16 values, read as 32000 float samples.
  std::string int16Bytes(4 * 32000, '\0');
  for (std::size_t i = 0; i < int16Bytes.size() / 2; ++i) {
    const auto value = static_cast<std::int16_t>(12000 * std::sin(i * 0.1));
    std::memcpy(int16Bytes.data() + 2 * i, &value, 2);
  }
  const auto run = runOnPipe(engine, LiveBacklog::kDefaultCapacity, [&](int fd) {
    writeAll(fd, int16Bytes);
    ::close(fd);
  });
  EXPECT_EQ(0, run.status);
  // Read as floats, some blocks start below zero and fail in the fake engine; all are offered.
  EXPECT_EQ(32000u, engine.offered);
  // Only one warning line, though the whole input looks wrong.
  ASSERT_EQ(1u, run.err.size());
  EXPECT_EQ(0u, run.err[0].find("[diarizer] live input does not look like 32-bit float samples"));
}

}  // namespace
}  // namespace mervane::diarizer
