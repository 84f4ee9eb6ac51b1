/*
 * Checks preset lookup by key, including the "-int8" file-name rewrite and rejected keys, and
 * checks the sizes and times derived from a split preset and several monolithic presets.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

// Rejected cases cover wrong case ("LOW"), a near-miss name ("ultralow"), the suffix on an unknown
// base, and the empty key.
TEST(Nemotron3ConfigTest, PresetKeysMatchExactly) {
  struct Case {
    const char* key;
    bool found;
    int chunkLen;
    std::string modelFileName;
  };
  const Case cases[] = {
      {"low", true, 9, "Nemotron3Diarizer_low.mlmodelc"},
      {"verylow", true, 6, "Nemotron3Diarizer_verylow.mlmodelc"},
      {"ultra", true, 3, "Nemotron3Diarizer_ultra.mlmodelc"},
      {"fast128", true, 128, "Nemotron3Diarizer_fast128.mlmodelc"},
      {"fast128-int8", true, 128, "Nemotron3Diarizer_fast128_int8.mlmodelc"},
      {"c128-split-int8", true, 128, "Nemotron3Diarizer_c128_split_int8.mlmodelc"},
      {"fast32-split-w8a8", true, 32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc"},
      {"LOW", false, 0, ""},
      {"ultralow", false, 0, ""},
      {"nope-int8", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto config = Nemotron3Config::preset(c.key);
    // ASSERT stops at the first key whose presence is wrong, so the field checks below only run on
    // presets that were found.
    ASSERT_EQ(c.found, config.has_value()) << c.key;
    if (config) {
      EXPECT_EQ(c.chunkLen, config->chunkLen) << c.key;
      EXPECT_EQ(c.modelFileName, config->modelFileName) << c.key;
    }
  }
}

TEST(Nemotron3ConfigTest, DerivedSizesAndTimes) {
  // c256-split has 256 + 0 + 4 = 260 encoder frames per chunk, so 40 + 264 + 260 = 564 packed
  // frames and 260 × 8 = 2080 mel frames.
  const auto split = Nemotron3Config::preset("c256-split").value();
  EXPECT_TRUE(split.splitGraph);
  EXPECT_EQ(564, split.packedFrames());
  EXPECT_EQ(2080, split.chunkMelFrames());
  EXPECT_EQ("split", split.hubSubdirectory());

  const auto low = Nemotron3Config::low();
  EXPECT_EQ("monolithic/v2", low.hubSubdirectory());
  // low: 9 × 8 × 0.01 = 0.72 s per chunk and (9 + 4) × 8 × 0.01 = 1.04 s latency. fast128 gives
  // 10.24 s and 10.56 s the same way.
  EXPECT_NEAR(0.72, low.chunkSeconds(), 1e-12);
  EXPECT_NEAR(1.04, low.latencySeconds(), 1e-12);
  EXPECT_NEAR(10.24, Nemotron3Config::fast128().chunkSeconds(), 1e-12);
  EXPECT_NEAR(10.56, Nemotron3Config::fast128().latencySeconds(), 1e-12);
  EXPECT_EQ(8, low.numSpeakers);
  EXPECT_EQ(264, Nemotron3Config::offline().spkcacheLen);
  EXPECT_EQ(300, Nemotron3Config::offline().spkcacheUpdatePeriod);
}

}  // namespace
}  // namespace voxtrel
