/*
 * Checks `offlineConfig` by comparing whole configs against a base with one expected change per
 * option, and checks the speaker-count fields separately. It also drives a streaming timeline with
 * hand-made predictions to check the labels, padding, clamping and order produced by
 * `finalizedSegments`.
 */
#include "InputMode.h"

#include <gtest/gtest.h>

#include <functional>

#include "StreamingTimelineConfig.h"

namespace mervane::diarizer {
namespace {

using Config = voxtrel::OfflineDiarizerConfig;

// Prepends the program name, so the argument lists below hold only options.
CommandLine commandLine(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  return CommandLine(arguments);
}

// The community presets with the fields the driver always sets.
Config baseConfig() {
  Config config;
  config.segmentation.stepRatio = 0.1;
  config.embedding.minSegmentDurationSeconds = 0;
  config.clustering.warmStartFa = 0.1;
  return config;
}

TEST(InputModeTest, OfflineOptionsChangeOnlyTheirFieldsAndUnparsableValuesAreIgnored) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<void(Config&)> change;
  };
  // "1e-1" shows exponent notation parses as 0.1.
  const Case cases[] = {
      {{}, [](Config&) {}},
      {{"--seg-min-on", "0.25"}, [](Config& c) { c.segmentation.minDurationOn = 0.25; }},
      {{"--seg-min-off", "1e-1"}, [](Config& c) { c.segmentation.minDurationOff = 0.1; }},
      {{"--seg-step", "0.3"}, [](Config& c) { c.segmentation.stepRatio = 0.3; }},
      {{"--clustering-threshold", "0.45"}, [](Config& c) { c.clustering.threshold = 0.45; }},
      {{"--fa", "0.2"}, [](Config& c) { c.clustering.warmStartFa = 0.2; }},
      {{"--fb", "0.9"}, [](Config& c) { c.clustering.warmStartFb = 0.9; }},
      {{"--max-speakers", "3"}, [](Config& c) { c.clustering.maxSpeakers = 3; }},
      {{"--min-gap", "0.25"}, [](Config& c) { c.postProcessing.minGapDurationSeconds = 0.25; }},
      {{"--reembed"},
       [](Config& c) {
         c.zeroVoteReembed.enabled = true;
         c.zeroVoteReembed.minDurationSeconds = 0.4;
       }},
      // Values that do not parse leave the preset (or the driver's own default) in place.
      {{"--seg-step", "abc", "--fa", "0.2x", "--fb", " 0.9", "--max-speakers", "2.5",
        "--clustering-threshold", "", "--min-gap", "nan"},
       [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto expected = baseConfig();
    c.change(expected);
    // Whole-config equality, so an option that also touched any other field would fail here.
    EXPECT_EQ(expected, offlineConfig(commandLine(c.arguments)));
  }
}

TEST(InputModeTest, MaxSpeakersReplacesEveryPresetSpeakerCount) {
  // A negative count is passed through as given, and the preset's minimum and exact counts become
  // nullopt.
  const auto config = offlineConfig(commandLine({"--max-speakers", "-2"}));
  EXPECT_EQ(std::nullopt, config.clustering.minSpeakers);
  EXPECT_EQ(std::optional<int>(-2), config.clustering.maxSpeakers);
  EXPECT_EQ(std::nullopt, config.clustering.numSpeakers);
}

TEST(InputModeTest, SpeakerCountOptionsSetTheClusteringLimits) {
  const auto exact = offlineConfig(commandLine({"--num-speakers", "2"}));
  EXPECT_EQ(std::optional<int>(2), exact.clustering.numSpeakers);
  EXPECT_EQ(std::nullopt, exact.clustering.minSpeakers);
  EXPECT_EQ(std::nullopt, exact.clustering.maxSpeakers);
  const auto bounds = offlineConfig(commandLine({"--min-speakers", "2", "--max-speakers", "5"}));
  EXPECT_EQ(std::nullopt, bounds.clustering.numSpeakers);
  EXPECT_EQ(std::optional<int>(2), bounds.clustering.minSpeakers);
  EXPECT_EQ(std::optional<int>(5), bounds.clustering.maxSpeakers);
}

TEST(InputModeTest, TimelineSegmentsAreLabelledBySlotAndSortedByStart) {
  // 10 ms frames: the defaults pad 16 frames before and 24 after each turn; "--min-on 0" keeps
  // short turns.
  voxtrel::DiarizerTimeline timeline(
      streamingTimelineConfig(commandLine({"--min-on", "0"}), 2, 0.01f));
  // 300 frames × 2 slots, laid out frame by frame with slot 0 first.
  std::vector<float> predictions(2 * 300, 0.0f);
  for (int frame = 100; frame < 150; ++frame) {
    predictions[2 * frame] = 0.9f;  // slot 0
  }
  for (int frame = 10; frame < 60; ++frame) {
    predictions[2 * frame + 1] = 0.9f;  // slot 1, from before the start once padded
  }
  predictions[2 * 250 + 1] = 0.9f;  // one frame, padded to 41
  timeline.addPredictions(predictions, {});
  timeline.finalize();
  // Slot 0, frames 100–150: 1000 − 160 = 840 to 1500 + 240 = 1740 ms. Slot 1, frames 10–60: −60
  // clamped to 0, then 600 + 240 = 840. Frame 250: 2340 to 2510 + 240 = 2750. Slot 1 is labelled
  // S2 and sorts first.
  const std::vector<Segment> expected = {
      {"S2", 0, 840, 1.0}, {"S1", 840, 1740, 1.0}, {"S2", 2340, 2750, 1.0}};
  EXPECT_EQ(expected, finalizedSegments(timeline));
}

}  // namespace
}  // namespace mervane::diarizer
