// Cosine distance edge values, the repetition of short audio, and the choice of the nearest
// voiceprint under a limit and a margin.

#include "Voiceprints.h"

#include <gtest/gtest.h>

#include "FakeVoiceprinter.h"

namespace mervane::diarizer {
namespace {

using testing::atDistance;

TEST(VoiceprintsTest, CosineDistanceEdgeValues) {
  struct Case {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    float expected;
  };
  // Scaled vectors are at 0 because the norms cancel; opposite ones reach the largest distance, 2.
  const Case cases[] = {
      {"itself", {0.3f, -1.2f, 4.0f}, {0.3f, -1.2f, 4.0f}, 0.0f},
      {"scaled", {1.0f, 2.0f}, {10.0f, 20.0f}, 0.0f},
      {"orthogonal", {1.0f, 0.0f}, {0.0f, 5.0f}, 1.0f},
      {"opposite", {1.0f, 1.0f}, {-2.0f, -2.0f}, 2.0f},
      {"empty first", {}, {1.0f, 2.0f}, 1.0f},
      {"empty second", {1.0f, 2.0f}, {}, 1.0f},
      {"zero first", {0.0f, 0.0f}, {1.0f, 2.0f}, 1.0f},
      {"zero second", {1.0f, 2.0f}, {0.0f, 0.0f}, 1.0f},
      // Only the shared length counts: (1, 0) against (1, 0) of (1, 0, 9).
      {"longer second", {1.0f, 0.0f}, {1.0f, 0.0f, 9.0f}, 0.0f},
      {"half", {1.0f, 0.0f}, atDistance(0.5f), 0.5f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.expected, cosineDistance(c.a, c.b), 1e-6f) << c.name;
  }
}

TEST(VoiceprintsTest, ShortAudioIsRepeatedInWholeCopiesToThreeSeconds) {
  struct Case {
    std::size_t samples;
    std::size_t expected;
  };
  const Case cases[] = {
      {16000, 48000},   // 1 s: three copies
      {32000, 64000},   // 2 s: two copies
      {4800, 48000},    // 0.3 s: ten copies
      {47999, 95998},   // just short: two copies
      {7, 48006},       // the smallest multiple reaching 48000
      {48000, 48000},   // long enough: unchanged
      {200000, 200000}  // longer than a window: unchanged
  };
  for (const auto& c : cases) {
    // Each sample holds its own index, so a misplaced copy shows up as a wrong value.
    std::vector<float> audio(c.samples);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] = static_cast<float>(i);
    }
    const auto tiled = tile(audio);
    ASSERT_EQ(c.expected, tiled.size()) << c.samples;
    // Every 997th sample is checked against the source at i mod its length, so each copy must
    // start over at the source's first sample.
    for (std::size_t i = 0; i < tiled.size(); i += 997) {
      ASSERT_EQ(audio[i % audio.size()], tiled[i]) << c.samples << " at " << i;
    }
  }
  EXPECT_TRUE(tile({}).empty());
}

TEST(VoiceprintsTest, TheNearestWinsWithinTheLimitAndAheadByTheMargin) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<float>> voiceprints;
    float limit;
    float margin;
    std::optional<std::string> expected;
  };
  // 0.5 against 0.52 differs by 0.02, under the 0.05 margin, while 0.5 against 0.56 differs by
  // 0.06. Under the 0.6 limit, 0.59 wins by 0.06 and 0.61 is over the limit. The tie passes with
  // margin 0 because 0.3 − 0.3 ≥ 0. S1 then wins because the stable sort keeps the map's key
  // order.
  const Case cases[] = {
      {"single reference at 0.5", {{"ann", atDistance(0.5f)}}, 0.8f, 0.05f, "ann"},
      {"0.5 and 0.52: too close to call",
       {{"ann", atDistance(0.5f)}, {"bob", atDistance(0.52f, -1)}},
       0.8f,
       0.05f,
       std::nullopt},
      {"0.5 and 0.56",
       {{"ann", atDistance(0.56f)}, {"bob", atDistance(0.5f, -1)}},
       0.8f,
       0.05f,
       "bob"},
      {"single reference beyond the limit",
       {{"ann", atDistance(0.81f)}},
       0.8f,
       0.05f,
       std::nullopt},
      {"after Nemotron 3: 0.59 then 0.65",
       {{"S1", atDistance(0.65f)}, {"S2", atDistance(0.59f, -1)}},
       0.6f,
       0.05f,
       "S2"},
      {"after Nemotron 3: 0.61 then 0.67",
       {{"S1", atDistance(0.67f)}, {"S2", atDistance(0.61f, -1)}},
       0.6f,
       0.05f,
       std::nullopt},
      {"no margin after VBx: a tie still has a winner",
       {{"S1", atDistance(0.3f)}, {"S2", atDistance(0.3f, -1)}},
       0.8f,
       0.0f,
       "S1"},
      {"no references", {}, 0.8f, 0.05f, std::nullopt},
  };
  // Every voiceprint is compared with the unit vector (1, 0).
  const std::vector<float> voice{1.0f, 0.0f};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, clearWinner(rankByDistance(voice, c.voiceprints), c.limit, c.margin))
        << c.name;
  }
}

// (∞, 0) gives a NaN distance rather than 1, so the ranking must place it after the finite ones.
TEST(VoiceprintsTest, RankingPutsDistancesThatAreNotNumbersLast) {
  const float infinite = std::numeric_limits<float>::infinity();
  const std::map<std::string, std::vector<float>> voiceprints{
      {"a", {infinite, 0.0f}}, {"b", atDistance(0.4f)}, {"c", atDistance(0.2f)}};
  const auto ranked = rankByDistance(std::vector<float>{1.0f, 0.0f}, voiceprints);
  ASSERT_EQ(3u, ranked.size());
  EXPECT_EQ("c", ranked[0].key);
  EXPECT_EQ("b", ranked[1].key);
  EXPECT_EQ("a", ranked[2].key);
  EXPECT_TRUE(std::isnan(ranked[2].distance));
  const std::map<std::string, std::vector<float>> onlyUnknown{{"a", {infinite, 0.0f}}};
  // NaN ≤ 8 is false, so a lone reference whose distance is not a number has no winner even under
  // a wide limit.
  EXPECT_EQ(std::nullopt,
            clearWinner(rankByDistance(std::vector<float>{1.0f, 0.0f}, onlyUnknown), 8.0f, 0.0f));
}

}  // namespace
}  // namespace mervane::diarizer
