#include "VoxtrelAudio/Diarizer/Sortformer/SortformerFeatureStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace voxtrel {
namespace {

std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> samples(count);
  for (float& x : samples)
    x = d(engine);
  return samples;
}

TEST(SortformerFeatureStreamTest, EmitsAFrameOnceItsWindowIsComplete) {
  SortformerFeatureStream stream(SortformerConfig::balancedV2_1());
  stream.addSamples(std::vector<float>(199, 0.1f));
  EXPECT_EQ(0, stream.melFramesEmitted());
  stream.addSamples(std::vector<float>(1, 0.1f));
  EXPECT_EQ(1, stream.melFramesEmitted());
  stream.addSamples(std::vector<float>(159, 0.1f));
  EXPECT_EQ(1, stream.melFramesEmitted());
  stream.addSamples(std::vector<float>(1, 0.1f));
  EXPECT_EQ(2, stream.melFramesEmitted());
  EXPECT_EQ(360, stream.realSamplesReceived());
}

TEST(SortformerFeatureStreamTest, ChunksCarryLeftAndRightContext) {
  SortformerFeatureStream stream(SortformerConfig::balancedV2_1());
  // 103 frames: the first chunk needs 48 core and 56 look-ahead frames.
  stream.addSamples(noise(200 + 102 * 160, 1));
  EXPECT_EQ(103, stream.melFramesEmitted());
  EXPECT_FALSE(stream.nextChunk());
  stream.addSamples(noise(160, 2));
  auto first = stream.nextChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(104, first->melFrames);
  EXPECT_EQ(104u * 128, first->mel.size());
  EXPECT_EQ(0, first->leftContext);
  EXPECT_EQ(7, first->rightContext);
  EXPECT_FALSE(stream.nextChunk());
  stream.addSamples(noise(48 * 160, 3));
  auto second = stream.nextChunk();
  ASSERT_TRUE(second);
  EXPECT_EQ(112, second->melFrames);
  EXPECT_EQ(1, second->leftContext);
  EXPECT_EQ(7, second->rightContext);
}

// After the input ends, the last chunks shorten their right context and core so that every
// mel frame of the session lies in exactly one core; the stream's frames match the whole-signal
// spectrogram with centre padding.
TEST(SortformerFeatureStreamTest, FinishedInputSplitsEveryFrameIntoCores) {
  const auto config = SortformerConfig::balancedV2_1();
  for (const std::size_t samples : {std::size_t{3000}, std::size_t{16000}, std::size_t{37123}}) {
    SCOPED_TRACE(samples);
    const auto audio = noise(samples, 4);
    SortformerFeatureStream stream(config);
    stream.addSamples(audio);
    std::vector<float> cores;
    int coreFrames = 0;
    auto take = [&] {
      while (auto chunk = stream.nextChunk()) {
        // A core is whole unless it ends the session, and then nothing follows it.
        const int left = chunk->leftContext * 8;
        const int core = std::min(config.coreFrames(), chunk->melFrames - left);
        cores.insert(cores.end(), chunk->mel.begin() + left * 128,
                     chunk->mel.begin() + (left + core) * 128);
        coreFrames += core;
      }
    };
    take();
    stream.finishInput();
    stream.finishInput();  // once only
    take();
    const int expectedFrames = static_cast<int>((samples + 112) / 160 + 1);
    EXPECT_EQ(expectedFrames, stream.melFramesEmitted());

    AudioMelSpectrogram reference(AudioMelSpectrogramOptions::sortformerStreaming());
    const auto whole = reference.computeFlatTransposed(audio);
    ASSERT_EQ(expectedFrames, whole.melLength);
    ASSERT_EQ(whole.mel.size(), cores.size());
    for (std::size_t i = 0; i < cores.size(); ++i)
      ASSERT_NEAR(whole.mel[i], cores[i], 1e-4f) << "value " << i;
  }
}

}  // namespace
}  // namespace voxtrel
