// Input layout of the speaker-embedding network and runs of the test network through the
// extractor: repeated audio and masks, the mask share of short audio, skipped weak masks.

#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingInputs.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

namespace voxtrel::testing {
namespace {

std::vector<float> ramp(std::size_t count, float scale = 1.0f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = scale * static_cast<float>(i % 997 + 1);
  }
  return values;
}

// Every value of `row` is the source value at its position modulo the source length.
void expectRepeats(const std::vector<float>& row, const std::vector<float>& source) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    ASSERT_EQ(source[i % source.size()], row[i]) << "position " << i;
  }
}

TEST(EmbeddingInputsTest, ShortRowsFillByRepeatingTheirStart) {
  struct Case {
    std::size_t filled;
    std::size_t size;
  };
  // 48000 of 160000: three whole copies and 16000 of a fourth; odd sizes leave a short tail.
  const Case cases[] = {{48000, 160000}, {64000, 160000}, {1, 7}, {3, 8}, {5, 5}, {177, 589}};
  for (const auto& c : cases) {
    const auto source = ramp(c.filled);
    std::vector<float> row(c.size, -1.0f);
    std::copy(source.begin(), source.end(), row.begin());
    repeatPrefix(row, static_cast<std::int64_t>(c.filled));
    expectRepeats(row, source);
  }
}

TEST(EmbeddingInputsTest, NothingFilledOrAFullRowStaysAsItIs) {
  std::vector<float> row(6, -1.0f);
  repeatPrefix(row, 0);
  EXPECT_EQ(std::vector<float>(6, -1.0f), row);
  std::vector<float> full = ramp(6);
  repeatPrefix(full, 6);
  EXPECT_EQ(ramp(6), full);
}

TEST(EmbeddingInputsTest, MaskLengthIsTheAudioShareRoundedHalfUp) {
  struct Case {
    std::int64_t frames;
    std::int64_t samples;
    std::int64_t expected;
  };
  const Case cases[] = {
      {589, 48000, 177},   // (589 × 48000 + 80000) ÷ 160000
      {589, 160000, 589},  // a whole window: every frame
      {589, 480000, 589},  // never more than the frames
      {589, 135, 0},       // below half a frame
      {589, 136, 1},       // half a frame rounds up
      {589, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, maskLength(c.frames, c.samples)) << c.samples;
  }
}

class EmbeddingExtractorTest : public ::testing::Test {
 protected:
  EmbeddingExtractorTest() {
    writeEmbeddingNetwork(folder.path() / "wespeaker_v2.mlmodelc");
    extractor = std::make_unique<EmbeddingExtractor>(
        loadCompiledModel(folder.path() / "wespeaker_v2.mlmodelc", ComputeUnits::cpuOnly));
  }

  static void expectNear(const std::vector<float>& expected, const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      ASSERT_NEAR(expected[k], actual[k], 1e-5f + 1e-4f * std::abs(expected[k])) << "value " << k;
    }
  }

  // The waveform and mask rows the extractor should have built.
  static std::vector<float> repeatedTo(const std::vector<float>& source, std::size_t size) {
    std::vector<float> row(size);
    for (std::size_t i = 0; i < size; ++i) {
      row[i] = source[i % source.size()];
    }
    return row;
  }

  mervane::testing::ScratchFolder folder;
  std::unique_ptr<EmbeddingExtractor> extractor;
};

TEST_F(EmbeddingExtractorTest, ThreeSecondsRepeatUnderAMaskOf177OnesRepeated) {
  const auto audio = ramp(48000, 1e-3f);
  std::vector<float> mask(589, 0.0f);
  std::fill(mask.begin(), mask.begin() + 100, 1.0f);
  std::fill(mask.begin() + 300, mask.end(), 1.0f);

  const auto embeddings = extractor->getEmbeddings(audio, {mask}, 10.0f);

  ASSERT_EQ(1u, embeddings.size());
  // Only the first 177 mask values count: 100 ones, then zeros, repeated over 589 frames.
  const std::vector<float> used(mask.begin(), mask.begin() + 177);
  expectNear(expectedEmbedding(repeatedTo(audio, 160000), repeatedTo(used, 589)), embeddings[0]);
}

TEST_F(EmbeddingExtractorTest, AWholeWindowIsUsedAsItIsWithTheWholeMask) {
  const auto audio = ramp(160000, -2e-4f);
  std::vector<float> mask(589, 0.0f);
  std::fill(mask.begin() + 400, mask.end(), 1.0f);

  const auto embeddings = extractor->getEmbeddings(audio, {mask}, 10.0f);

  ASSERT_EQ(1u, embeddings.size());
  expectNear(expectedEmbedding(audio, mask), embeddings[0]);
}

TEST_F(EmbeddingExtractorTest, AMaskBelowTheThresholdGivesZerosWithoutAPrediction) {
  const auto audio = ramp(160000, 1e-3f);
  std::vector<float> weak(589, 0.0f);
  std::fill(weak.begin(), weak.begin() + 9, 1.0f);
  std::vector<float> enough(589, 0.0f);
  std::fill(enough.begin(), enough.begin() + 10, 1.0f);

  const auto embeddings = extractor->getEmbeddings(audio, {weak, enough}, 10.0f);

  ASSERT_EQ(2u, embeddings.size());
  // The network would give 9/589 of the pattern for the weak mask; zeros show it did not run.
  EXPECT_EQ(std::vector<float>(256, 0.0f), embeddings[0]);
  expectNear(expectedEmbedding(audio, enough), embeddings[1]);
}

TEST_F(EmbeddingExtractorTest, AudioBeyondTheWindowDoesNotReachRowZero) {
  auto audio = ramp(160000, 1e-3f);
  const auto window = audio;
  audio.resize(200000, 0.75f);

  const auto embeddings = extractor->getEmbeddings(audio, {std::vector<float>(589, 1.0f)}, 10.0f);

  expectNear(expectedEmbedding(window, std::vector<float>(589, 1.0f)), embeddings.at(0));
}

TEST_F(EmbeddingExtractorTest, NoMasksGiveNoEmbeddings) {
  EXPECT_TRUE(extractor->getEmbeddings(ramp(16000), {}, 10.0f).empty());
}

TEST_F(EmbeddingExtractorTest, AMaskOfAnotherFrameCountFailsAsTheRuntimeReportsIt) {
  EXPECT_THROW(extractor->getEmbeddings(ramp(16000), {std::vector<float>(100, 1.0f)}, 10.0f),
               modelruntime::ModelRuntimeError);
}

}  // namespace
}  // namespace voxtrel::testing
