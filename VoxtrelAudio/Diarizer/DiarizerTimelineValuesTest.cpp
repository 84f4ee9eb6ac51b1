// The timeline's value types: configuration and its seconds views, segments, chunk results,
// activities and the error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerChunkResult.h"
#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineConfig.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineError.h"

namespace voxtrel {
namespace {

// Checks the timeline's value types in isolation: seconds-to-frames conversion and back, the
// presets, the activity transform, segment arithmetic and order, per-frame lookups in a chunk
// result, and the error texts. Each test builds values directly and compares them with numbers
// worked out by hand.
TEST(DiarizerTimelineConfigTest, SecondsBecomeWholeFramesRoundedHalfAwayFromZero) {
  struct Case {
    std::optional<float> frameDuration;
    float onsetPad, offsetPad, minOn, minOff;
    int frames[4];
  };
  // At 0.08 s, 0.5 s is 6.25 frames and becomes 6. With no frame duration, 0.08 s is used. In the
  // fourth case, 0.5 rounds to 1 and −0.5 to −1, away from zero, and 0.119 / 0.08 ≈ 1.49 gives 1.
  // A zero frame duration gives 0 for every count.
  const Case cases[] = {
      // The live session's defaults at both frame durations.
      {0.08f, 0.16f, 0.24f, 0.4f, 0.5f, {2, 3, 5, 6}},
      {0.01f, 0.16f, 0.24f, 0.4f, 0.5f, {16, 24, 40, 50}},
      {std::nullopt, 0.16f, 0.24f, 0.4f, 0.5f, {2, 3, 5, 6}},
      {0.08f, 0.04f, -0.04f, 0.0f, 0.119f, {1, -1, 0, 1}},
      {0.0f, 0.16f, 0.24f, 0.4f, 0.5f, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // numSpeakers is left empty, which yields one slot.
    const auto config = DiarizerTimelineConfig::makeFromSeconds(
        std::nullopt, c.frameDuration, 0.5f, 0.35f, c.onsetPad, c.offsetPad, c.minOn, c.minOff);
    EXPECT_EQ(c.frames[0], config.onsetPadFrames);
    EXPECT_EQ(c.frames[1], config.offsetPadFrames);
    EXPECT_EQ(c.frames[2], config.minFramesOn);
    EXPECT_EQ(c.frames[3], config.minFramesOff);
    EXPECT_EQ(1, config.numSpeakers);
    EXPECT_EQ(c.frameDuration.value_or(0.08f), config.frameDurationSeconds);
    EXPECT_EQ(std::nullopt, config.maxStoredFrames);
    EXPECT_TRUE(config.storeSegments);
  }
}

TEST(DiarizerTimelineConfigTest, SecondsViewsAndPresets) {
  auto config = DiarizerTimelineConfig::make(3, 0.01f, 0.6f, 0.4f, 16, 24, 40, 50,
                                             DiarizerActivityType::logits, 100, false);
  // Each seconds view multiplies frames by the frame duration: 16 × 0.01 = 0.16.
  EXPECT_FLOAT_EQ(0.16f, config.onsetPadSeconds());
  EXPECT_FLOAT_EQ(0.24f, config.offsetPadSeconds());
  EXPECT_FLOAT_EQ(0.4f, config.minDurationOn());
  EXPECT_FLOAT_EQ(0.5f, config.minDurationOff());
  // 0.025 s is 2.5 frames at 0.01 s and rounds away from zero to 3.
  config.setMinDurationOff(0.025f);
  EXPECT_EQ(3, config.minFramesOff);

  const auto plain = DiarizerTimelineConfig::defaultConfig();
  EXPECT_EQ(DiarizerTimelineConfig::make(1, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0), plain);
  const auto sortformer = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(4, sortformer.numSpeakers);
  EXPECT_EQ(0.08f, sortformer.frameDurationSeconds);
  // The Sortformer preset differs from the default only in having four slots.
  EXPECT_EQ(DiarizerTimelineConfig::defaultConfig(4, 0.08f), sortformer);
}

TEST(DiarizerTimelineConfigTest, ActivityIsProbabilityOrClampedLogit) {
  EXPECT_EQ(0.7f, diarizerActivity(DiarizerActivityType::sigmoids, 0.7f));
  // A logit is ln(p / (1 − p)): 0.8 gives ln 4 and 0.5 gives 0.
  EXPECT_NEAR(std::log(0.8 / 0.2), diarizerActivity(DiarizerActivityType::logits, 0.8f), 1e-5);
  EXPECT_NEAR(0.0, diarizerActivity(DiarizerActivityType::logits, 0.5f), 1e-6);
  // At 1 and 0 the logit is clamped to about ±13.82 instead of infinity.
  EXPECT_NEAR(13.8155, diarizerActivity(DiarizerActivityType::logits, 1.0f),
              0.02);  // single precision
  EXPECT_NEAR(-13.8155, diarizerActivity(DiarizerActivityType::logits, 0.0f), 0.02);
}

TEST(DiarizerSegmentTest, TimesLabelAndRoundingFromTimes) {
  // 0.8 / 0.08 = 10 and 1.64 / 0.08 = 20.5, so the end is frame 21. Times come back from frames,
  // giving 1.68 s rather than 1.64 s.
  const auto segment = DiarizerSegment::fromTimes(3, 0.8f, 1.64f, true, 0.08f, 0.9f);
  EXPECT_EQ(10, segment.startFrame);
  EXPECT_EQ(21, segment.endFrame);  // 20.5 rounds away from zero
  EXPECT_EQ(11, segment.length());
  EXPECT_FLOAT_EQ(0.8f, segment.startTime());
  EXPECT_FLOAT_EQ(1.68f, segment.endTime());
  EXPECT_FLOAT_EQ(0.88f, segment.duration());
  EXPECT_EQ("Speaker 3", segment.speakerLabel());
  EXPECT_TRUE(segment.isFinalized);
  // Each made segment gets its own id, even when its fields are identical.
  EXPECT_NE(segment.id, DiarizerSegment::make(3, 10, 21, true, 0.08f, 0.9f).id);
}

TEST(DiarizerSegmentTest, EqualityAndOrderUsePositionAndSlotOnly) {
  const auto a = DiarizerSegment::make(1, 5, 10, true, 0.08f, 0.2f);
  const auto sameSpot = DiarizerSegment::make(1, 5, 10, false, 0.01f, 0.9f);
  // Equality ignores the finalized flag, the frame duration, the activity and the id.
  EXPECT_EQ(a, sameSpot);
  EXPECT_NE(a.id, sameSpot.id);

  std::vector<DiarizerSegment> segments = {DiarizerSegment::make(0, 5, 12, true, 0.08f, 0),
                                           DiarizerSegment::make(2, 5, 10, true, 0.08f, 0),
                                           DiarizerSegment::make(0, 1, 30, true, 0.08f, 0),
                                           DiarizerSegment::make(1, 5, 10, true, 0.08f, 0)};
  // Sorting is by start frame, then end frame, then slot: the segment starting at 1 comes first,
  // then the two 5–10 segments by slot, then 5–12.
  std::sort(segments.begin(), segments.end());
  std::vector<std::tuple<int, std::int64_t, std::int64_t>> order;
  for (const auto& s : segments) {
    order.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
  }
  EXPECT_EQ((std::vector<std::tuple<int, std::int64_t, std::int64_t>>{
                {0, 1, 30}, {1, 5, 10}, {2, 5, 10}, {0, 5, 12}}),
            order);
}

TEST(DiarizerSegmentTest, OverlapAbsorbAndExtend) {
  auto a = DiarizerSegment::make(0, 0, 10, true, 0.08f, 1.0f);
  const auto touching = DiarizerSegment::make(0, 10, 20, true, 0.08f, 0.0f);
  const auto apart = DiarizerSegment::make(0, 11, 20, true, 0.08f, 0.0f);
  // Ends are inclusive, so segments sharing frame 10 overlap, while 10 and 11 do not.
  EXPECT_TRUE(a.overlaps(touching));
  EXPECT_TRUE(touching.overlaps(a));
  EXPECT_FALSE(a.overlaps(apart));
  EXPECT_FALSE(apart.overlaps(a));

  a.absorb(DiarizerSegment::make(0, 20, 50, true, 0.08f, 0.2f));
  EXPECT_EQ(0, a.startFrame);
  EXPECT_EQ(50, a.endFrame);
  // Activity is weighted by length: 10 frames at 1.0 and 30 at 0.2 give 16 / 40 = 0.4.
  EXPECT_FLOAT_EQ((1.0f * 10 + 0.2f * 30) / 40, a.activity);

  auto point = DiarizerSegment::make(0, 7, 7, true, 0.08f, 0.9f);
  point.absorb(DiarizerSegment::make(0, 3, 3, true, 0.08f, 0.5f));
  // Two zero-length segments carry no weight, so the merged activity is 0.
  EXPECT_EQ(0.0f, point.activity);
  EXPECT_EQ(3, point.startFrame);
  EXPECT_EQ(7, point.endFrame);

  // Both extend calls only grow a segment, so values inside it change nothing.
  point.extendEnd(5);
  point.extendStart(4);
  EXPECT_EQ(3, point.startFrame);
  EXPECT_EQ(7, point.endFrame);
  point.extendEnd(9);
  point.extendStart(1);
  EXPECT_EQ(1, point.startFrame);
  EXPECT_EQ(9, point.endFrame);
}

TEST(DiarizerChunkResultTest, ProbabilitiesByFrameAndSlotZeroOutside) {
  DiarizerChunkResult chunk;
  chunk.finalizedPredictions = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  chunk.finalizedFrameCount = 3;
  chunk.startFrame = 40;
  chunk.tentativePredictions = {0.7f, 0.8f};
  chunk.tentativeFrameCount = 1;
  // Tentative frames follow the finalized ones: 40 + 3 = 43.
  EXPECT_EQ(43, chunk.tentativeStartFrame());
  // Values are stored frame by frame with one value per slot. With two slots, slot 1 of frame 1 is
  // index 3, which holds 0.4.
  EXPECT_EQ(0.4f, chunk.probability(1, 1, 2));
  EXPECT_EQ(0.5f, chunk.probability(0, 2, 2));
  EXPECT_EQ(0.8f, chunk.tentativeProbability(1, 0, 2));
  // A slot or frame outside the counts, including a negative slot, reads as 0.
  EXPECT_EQ(0.0f, chunk.probability(2, 0, 2));
  EXPECT_EQ(0.0f, chunk.probability(0, 3, 2));
  EXPECT_EQ(0.0f, chunk.probability(-1, 0, 2));
  EXPECT_EQ(0.0f, chunk.tentativeProbability(0, 1, 2));
  // A frame count beyond the array reads as 0 rather than past its end.
  chunk.finalizedFrameCount = 9;
  EXPECT_EQ(0.0f, chunk.probability(0, 5, 2));
}

TEST(DiarizerTimelineErrorTest, DescriptionsAndCaseTexts) {
  const DiarizerTimelineError finalized(DiarizerTimelineErrorCase::misalignedFinalizedPredictions,
                                        {7, 2});
  EXPECT_STREQ("The number of finalized predictions (7) isn't a multiple of the speaker count (2).",
               finalized.what());
  // what() gives the sentence, while errorText gives the case name with its values.
  EXPECT_EQ("misalignedFinalizedPredictions(7, 2)", mervane::errorText(finalized));
  const DiarizerTimelineError tentative(DiarizerTimelineErrorCase::misalignedTentativePredictions,
                                        {5, 4});
  EXPECT_STREQ("The number of tentative predictions (5) isn't a multiple of the speaker count (4).",
               tentative.what());
  EXPECT_EQ("misalignedTentativePredictions(5, 4)", mervane::errorText(tentative));
}

}  // namespace
}  // namespace voxtrel
