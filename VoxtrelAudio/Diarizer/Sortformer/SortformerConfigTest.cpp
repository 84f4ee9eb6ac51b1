/*
 * Tests the preset table and the size normalisation in `make`. The first test checks each preset's
 * chunking and cache fields, their derived frame counts, and that `defaultConfiguration`
 * round-trips to an equal config. The second test feeds out-of-range sizes and checks each clamp.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

using Variant = SortformerConfig::Variant;

TEST(SortformerConfigTest, PresetsDifferOnlyInChunkingAndCache) {
  struct Case {
    SortformerConfig config;
    Variant variant;
    int chunkLen, right, fifoLen, period, chunkMelFrames;
  };
  // Expected mel frames are (chunkLen + 1 + right) × 8. That gives (6+1+7)×8 = 112, (340+1+40)×8 =
  // 3048 and (25+1+7)×8 = 264.
  const Case cases[] = {
      {SortformerConfig::defaultPreset(), Variant::fastV2_1, 6, 7, 40, 31, 112},
      {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31, 112},
      {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144, 112},
      {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340, 3048},
      {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31, 264},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.variant, c.config.modelVariant);
    EXPECT_EQ(c.chunkLen, c.config.chunkLen);
    EXPECT_EQ(1, c.config.chunkLeftContext);
    EXPECT_EQ(c.right, c.config.chunkRightContext);
    EXPECT_EQ(c.fifoLen, c.config.fifoLen);
    EXPECT_EQ(188, c.config.spkcacheLen);
    EXPECT_EQ(c.period, c.config.spkcacheUpdatePeriod);
    EXPECT_EQ(c.chunkMelFrames, c.config.chunkMelFrames());
    // The defaulted `operator==` compares every member, so this also checks the constants and the
    // tuning defaults.
    EXPECT_EQ(c.config, SortformerConfig::defaultConfiguration(c.variant));
  }
  const auto balanced = SortformerConfig::balancedV2_1();
  // 8 × 160 / 16000 = 0.08 s per frame, and coreFrames is 8 × 6 = 48 mel frames.
  EXPECT_DOUBLE_EQ(0.08, balanced.frameDurationSeconds());
  EXPECT_EQ(48, balanced.coreFrames());
  // `balancedV2` matches on chunking, FIFO and cache. `fastV2_1` has fifoLen 40 against 188, so it
  // is incompatible.
  EXPECT_TRUE(balanced.isCompatible(SortformerConfig::balancedV2()));
  EXPECT_FALSE(balanced.isCompatible(SortformerConfig::fastV2_1()));
}

TEST(SortformerConfigTest, InitialiserNormalisesSizes) {
  // chunkLen 0 becomes 1. spkcacheLen 5 becomes max(5, 16) = 16. The period becomes max(min(10 +
  // 1, 100), 1) = 11.
  const auto tiny = SortformerConfig::make(
      std::nullopt, SortformerConfig::ModelPrecision::palettized, 0, 1, 7, 10, 5, 100);
  EXPECT_EQ(1, tiny.chunkLen);
  EXPECT_EQ(16, tiny.spkcacheLen);           // (3 + 1) silence frames for each of 4 speakers
  EXPECT_EQ(11, tiny.spkcacheUpdatePeriod);  // at most fifoLen + chunkLen
  const auto shortPeriod = SortformerConfig::make(
      Variant::fastV2, SortformerConfig::ModelPrecision::fp16, 20, 1, 7, 40, 188, 5);
  // min(40 + 20, 5) = 5 falls below chunkLen, so max(5, 20) = 20.
  EXPECT_EQ(20, shortPeriod.spkcacheUpdatePeriod);  // at least chunkLen
}

}  // namespace
}  // namespace voxtrel
