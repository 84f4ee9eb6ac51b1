#include "VoxtrelAudio/Diarizer/SpeakerCacheCompression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace voxtrel {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One speaker slot per frame: frame-major probabilities built from per-speaker columns.
std::vector<float> frameMajor(const std::vector<std::vector<float>>& perSpeaker) {
  std::vector<float> out;
  for (size_t f = 0; f < perSpeaker[0].size(); ++f)
    for (const auto& column : perSpeaker)
      out.push_back(column[f]);
  return out;
}

SpeakerCacheCompressionParams smallParams(int speakers, int capacity) {
  SpeakerCacheCompressionParams params;
  params.numSpeakers = speakers;
  params.cacheCapacity = capacity;
  params.silenceFramesPerSpeaker = 1;
  params.strongBoostCount = 0;
  params.weakBoostCount = 0;
  params.minPositiveCount = 0;
  params.scoresBoostLatest = 0.0f;
  return params;
}

SpeakerCacheSelection select(const std::vector<float>& probabilities,
                             const SpeakerCacheCompressionParams& params) {
  SpeakerCacheCompressionScratch scratch;
  SpeakerCacheSelection selection;
  const int frames = static_cast<int>(probabilities.size()) / params.numSpeakers;
  selectSpeakerCacheFrames(probabilities, frames, params, scratch, selection);
  return selection;
}

TEST(SpeakerCacheCompressionTest, ScoresFollowTheClippedLogOddsFormula) {
  // Two speakers: p = (0.9, 0.1) and (0.6, 0.9); t = 0.25 clips at 0.25 and 0.75.
  const auto probabilities = frameMajor({{0.9f, 0.6f}, {0.1f, 0.9f}});
  auto params = smallParams(2, 1);
  params.minPositiveCount = 10;
  std::vector<float> scores;
  scoreSpeakerCacheFrames(probabilities, 2, params, scores);
  const auto expected = [](float p, float other) {
    const auto absent = [](float q) { return std::log1p(-std::min(q, 0.75f)); };
    return std::log(std::max(p, 0.25f)) - absent(p) + std::log(2.0f) + absent(p) + absent(other);
  };
  ASSERT_EQ(4u, scores.size());
  EXPECT_NEAR(expected(0.9f, 0.1f), scores[0], 1e-6);
  // Against a strong other speaker a frame scores below zero but stays while positives are few.
  EXPECT_NEAR(expected(0.6f, 0.9f), scores[1], 1e-6);
  EXPECT_LT(scores[1], 0.0f);
  EXPECT_EQ(kNegInf, scores[2]);  // p = 0.1 is never kept
  EXPECT_NEAR(expected(0.9f, 0.6f), scores[3], 1e-6);
  EXPECT_LT(scores[3], 0.0f);
}

TEST(SpeakerCacheCompressionTest, NonPositiveScoresAreDisabledOnlyWithEnoughPositives) {
  const auto probabilities = frameMajor({{0.9f, 0.9f, 0.6f}, {0.1f, 0.1f, 0.9f}});
  for (const auto& [minPositives, disabled] : {std::pair{2, true}, std::pair{3, false}}) {
    SCOPED_TRACE(minPositives);
    auto params = smallParams(2, 1);
    params.minPositiveCount = minPositives;
    std::vector<float> scores;
    scoreSpeakerCacheFrames(probabilities, 3, params, scores);
    EXPECT_EQ(disabled, scores[2] == kNegInf);
  }
}

TEST(SpeakerCacheCompressionTest, EqualScoresFavourTheEarlierFrame) {
  // Five equal frames of one speaker, three slots, one silence placeholder.
  const std::vector<float> probabilities(5, 0.9f);
  struct Case {
    const char* name;
    int strong;
    float boostLatest;
    std::vector<int> frames;
    std::vector<bool> disabled;
  };
  const Case cases[] = {
      {"selection keeps the earliest", 0, 0.0f, {0, 1, 0}, {false, false, true}},
      // Boosting frame 4 instead would make the selection keep frames 0 and 4.
      {"the strong boost goes to the earliest frame", 1, 0.0f, {0, 1, 0}, {false, false, true}},
      {"the latest bonus comes before the boosts", 1, 0.05f, {3, 4, 0}, {false, false, true}},
      {"without the strong boost the latest two win", 0, 0.05f, {3, 4, 0}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = smallParams(1, 3);
    params.strongBoostCount = c.strong;
    params.scoresBoostLatest = c.boostLatest;
    const auto selection = select(probabilities, params);
    EXPECT_EQ(c.frames, selection.frameIndices);
    EXPECT_EQ(c.disabled, selection.disabled);
  }
}

TEST(SpeakerCacheCompressionTest, SlotsAreGroupedBySpeakerInTimeOrder) {
  // Speaker 0 speaks in frames 0-2, speaker 1 in frames 3-5. Six slots: both placeholders and
  // the four best frames (speaker 1's frame 4 ties speaker 0's frame 0 and comes second).
  const auto probabilities = frameMajor(
      {{0.9f, 0.95f, 0.8f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f, 0.7f, 0.9f, 0.6f, 0.1f}});
  const auto selection = select(probabilities, smallParams(2, 6));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 0, 4, 0}), selection.frameIndices);
  EXPECT_EQ((std::vector<bool>{false, false, false, true, false, true}), selection.disabled);
}

TEST(SpeakerCacheCompressionTest, SilentSpeakerKeepsOnlyPlaceholdersAndUnusedSlots) {
  // Speaker 1 never passes 0.5: its frames are all -infinity.
  const auto probabilities =
      frameMajor({{0.9f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}, {0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f}});
  const auto selection = select(probabilities, smallParams(2, 5));
  // Kept: speaker 0's frame 0, both placeholders, then two unused slots last.
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), selection.frameIndices);
  EXPECT_EQ((std::vector<bool>{false, true, true, true, true}), selection.disabled);
}

TEST(SpeakerCacheCompressionTest, LatestBonusCanBeLimitedToPositiveValues) {
  // A negative bonus pushes the newest, strongest frame out unless bonuses must be positive.
  const std::vector<float> rising{0.8f, 0.8f, 0.9f};
  for (const auto& [limited, frames] :
       {std::pair{false, std::vector<int>{0, 1}}, std::pair{true, std::vector<int>{0, 2}}}) {
    SCOPED_TRACE(limited);
    auto params = smallParams(1, 2);
    params.silenceFramesPerSpeaker = 0;
    params.scoresBoostLatest = -1.0f;
    params.boostLatestOnlyWhenPositive = limited;
    EXPECT_EQ(frames, select(rising, params).frameIndices);
  }
}

}  // namespace
}  // namespace voxtrel
