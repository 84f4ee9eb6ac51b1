// Offline voiceprints per speaker and re-identification of segments, with a voiceprint source
// that tells voices apart by their level.

#include "OfflineVoiceprints.h"
#include "WavRecording.h"

#include <gtest/gtest.h>

#include "Common/Testing/ScratchFolder.h"
#include "FakeVoiceprinter.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

namespace mervane::diarizer {
namespace {

using testing::atDistance;
using testing::FakeVoiceprinter;

// A recording of constant levels: (level, milliseconds) in order.
std::filesystem::path writeLevels(const mervane::testing::ScratchFolder& folder,
                                  const std::vector<std::pair<float, std::int64_t>>& parts) {
  std::vector<float> samples;
  for (const auto& [level, ms] : parts) {
    // Each millisecond becomes 16 samples, so every millisecond bound in these tests maps to an
    // exact sample count.
    samples.insert(samples.end(), static_cast<std::size_t>(ms * 16), level);
  }
  const auto path = folder.path() / "recording.wav";
  voxtrel::testing::writeWav16(path, samples);
  return path;
}

ReidentifySettings settingsOf(std::vector<std::string> arguments) {
  // The arguments follow a program name, as a process would receive them.
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  return ReidentifySettings::from(CommandLine(arguments));
}

// S1 takes its 8 s segment (128000 samples) and then all 32000 of the 2 s one, filling the
// 160000-sample window, and its 450 ms segment is filtered out. S2 has only 2 s, below the
// minimum, so it is never extracted. S3 has exactly 3 s (48000 samples), which is enough.
TEST(OfflineVoiceprintsTest, LongestSegmentsFirstUpToTenSecondsAndAtLeastThree) {
  const mervane::testing::ScratchFolder folder;
  const WavRecording wav(
      writeLevels(folder, {{0.15f, 3000}, {0.1f, 9000}, {0.25f, 2000}, {0.2f, 6000}}));
  FakeVoiceprinter voiceprinter;
  voiceprinter.add(0.1f, {1.0f, 0.0f});
  voiceprinter.add(0.2f, {0.0f, 1.0f});
  const std::vector<Segment> segments{
      {"S1", 0, 450, 1.0},        // under 500 ms: not used
      {"S1", 500, 2500, 1.0},     // 2 s at 0.15
      {"S1", 3000, 11000, 1.0},   // 8 s at 0.1, taken first
      {"S2", 12000, 14000, 1.0},  // 2 s only: no voiceprint
      {"S3", 14000, 17000, 1.0},  // exactly 3 s
  };

  const auto voiceprints = offlineVoiceprints(wav, segments, voiceprinter);

  EXPECT_EQ((Voiceprints{{"S1", {1.0f, 0.0f}}, {"S3", {0.0f, 1.0f}}}), voiceprints);
  ASSERT_EQ((std::vector<std::size_t>{160000, 48000}), voiceprinter.callSizes());
  // 128000 samples of the 8 s segment, then the first 32000 of the 2 s one.
  EXPECT_NEAR(0.1f, voiceprinter.calls[0][127999], 1e-4f);
  // The change of level exactly at sample 128000 shows that the longer segment was read first and
  // the shorter one appended after it.
  EXPECT_NEAR(0.15f, voiceprinter.calls[0][128000], 1e-4f);
}

// A directory cannot be read as a recording; both entry points report this as std::system_error
// instead of skipping the speaker or segment.
TEST(OfflineVoiceprintsTest, AnUnreadableRecordingFailsTheWholeOperation) {
  const mervane::testing::ScratchFolder folder;
  const WavRecording directory(folder.path());
  FakeVoiceprinter voiceprinter;
  EXPECT_THROW(offlineVoiceprints(directory, {{"S1", 0, 4000, 1.0}}, voiceprinter),
               std::system_error);
  EXPECT_THROW(reidentify(directory, {{"S1", 0, 4000, 1.0}},
                          {{"S1", {1.0f, 0.0f}}, {"S2", {0.0f, 1.0f}}}, voiceprinter, true, {}),
               std::system_error);
}

TEST(OfflineVoiceprintsTest, ReidentificationRelabelsOnlyClearlyCloserVoices) {
  const mervane::testing::ScratchFolder folder;
  const WavRecording wav(writeLevels(folder, {{0.1f, 5000}, {0.3f, 2000}}));
  // Going by the case names, clear puts S2 at 0.59 from the voice and S1 at 0.65. far adds 0.02 to
  // both, which pushes S2 past the Nemotron 3 limit but keeps it within the VBx limit.
  const Voiceprints clear{{"S1", atDistance(0.65f)}, {"S2", atDistance(0.59f, -1)}};
  const Voiceprints far{{"S1", atDistance(0.67f)}, {"S2", atDistance(0.61f, -1)}};
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    Voiceprints voiceprints;
    bool nemotron;
    std::vector<std::string> arguments;
    std::vector<Segment> expected;
    std::int64_t relabeled;
    std::vector<std::size_t> calls;
  };
  // The extraction sizes show the tiling: a 1 s span (16000 samples) and a 0.3 s span (4800) both
  // become 48000, and a 2 s span (32000) becomes 64000. So a span is repeated whole until it
  // reaches at least 48000 samples. A 299 ms span (4784 samples) stays below the minimum and is
  // never extracted. The 5000 to 7000 ms span at level 0.3 is extracted, but the fake maps no
  // voice to it.
  const Case cases[] = {
      {"0.59 against 0.65 after Nemotron 3",
       {{"S1", 0, 1000, 0.5}},
       clear,
       true,
       {},
       {{"S2", 0, 1000, 0.5}},
       1,
       {48000}},
      {"0.61 is beyond the Nemotron 3 limit",
       {{"S1", 0, 1000, 0.5}},
       far,
       true,
       {},
       {{"S1", 0, 1000, 0.5}},
       0,
       {48000}},
      {"0.61 is within the VBx limit",
       {{"S1", 0, 2000, 0.5}},
       far,
       false,
       {},
       {{"S2", 0, 2000, 0.5}},
       1,
       {64000}},
      {"--reid-max lowers the limit",
       {{"S1", 0, 1000, 0.5}},
       clear,
       true,
       {"--reid-max", "0.5"},
       {{"S1", 0, 1000, 0.5}},
       0,
       {48000}},
      {"--reid-margin widens the margin",
       {{"S1", 0, 1000, 0.5}},
       clear,
       true,
       {"--reid-margin", "0.07"},
       {{"S1", 0, 1000, 0.5}},
       0,
       {48000}},
      {"already the closest",
       {{"S2", 0, 1000, 0.5}},
       clear,
       true,
       {},
       {{"S2", 0, 1000, 0.5}},
       0,
       {48000}},
      {"one voiceprint changes nothing",
       {{"S1", 0, 1000, 0.5}},
       {{"S2", {1.0f, 0.0f}}},
       true,
       {},
       {{"S1", 0, 1000, 0.5}},
       0,
       {}},
      {"--no-reid changes nothing",
       {{"S1", 0, 1000, 0.5}},
       clear,
       true,
       {"--no-reid"},
       {{"S1", 0, 1000, 0.5}},
       0,
       {}},
      {"under 0.3 s is never compared",
       {{"S1", 0, 299, 0.5}},
       clear,
       true,
       {},
       {{"S1", 0, 299, 0.5}},
       0,
       {}},
      {"0.3 s is repeated ten times",
       {{"S1", 0, 300, 0.5}},
       clear,
       true,
       {},
       {{"S2", 0, 300, 0.5}},
       1,
       {48000}},
      {"no voice keeps the label",
       {{"S1", 5000, 7000, 0.5}},
       clear,
       true,
       {},
       {{"S1", 5000, 7000, 0.5}},
       0,
       {64000}},
      {"an empty list", {}, clear, false, {}, {}, 0, {}},
  };
  // Each case gets a fresh fake, so the recorded calls belong to that case alone; only level 0.1
  // yields a voice here.
  for (const auto& c : cases) {
    FakeVoiceprinter voiceprinter;
    voiceprinter.add(0.1f, {1.0f, 0.0f});
    const auto result = reidentify(wav, c.segments, c.voiceprints, voiceprinter, c.nemotron,
                                   settingsOf(c.arguments));
    EXPECT_EQ(c.expected, result.segments) << c.name;
    EXPECT_EQ(c.relabeled, result.relabeled) << c.name;
    EXPECT_EQ(c.calls, voiceprinter.callSizes()) << c.name;
  }
}

TEST(OfflineVoiceprintsTest, AfterVBxSegmentsAreSplitAtTheCutsFirst) {
  const mervane::testing::ScratchFolder folder;
  const WavRecording wav(writeLevels(folder, {{0.3f, 2000}, {0.1f, 3000}}));
  // One cut at 2000 ms splits the single 0 to 5000 ms segment into two pieces, matching the level
  // change in the recording.
  const auto cuts = folder.write("cuts.json", "[2000]");
  FakeVoiceprinter voiceprinter;
  voiceprinter.add(0.1f, {1.0f, 0.0f});
  const Voiceprints voiceprints{{"S1", atDistance(0.7f)}, {"S2", atDistance(0.2f, -1)}};
  const std::vector<Segment> segments{{"S1", 0, 5000, 0.5}};

  const auto vbx = reidentify(wav, segments, voiceprints, voiceprinter, false,
                              settingsOf({"--cuts", cuts.string()}));
  // The first piece has no voice and keeps its label; the second moves.
  EXPECT_EQ((std::vector<Segment>{{"S1", 0, 2000, 0.5}, {"S2", 2000, 5000, 0.5}}), vbx.segments);
  EXPECT_EQ(1, vbx.relabeled);

  // With nemotron set, the cuts are ignored and the segment stays whole, even with the same
  // settings.
  const auto nemotron = reidentify(wav, segments, voiceprints, voiceprinter, true,
                                   settingsOf({"--cuts", cuts.string()}));
  EXPECT_EQ(1u, nemotron.segments.size());
}

}  // namespace
}  // namespace mervane::diarizer
