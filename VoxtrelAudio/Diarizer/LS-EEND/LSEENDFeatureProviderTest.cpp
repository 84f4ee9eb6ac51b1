/*
 * Checks the feature provider against a one-piece reference for every metadata set from
 * lseendTestMetadataSets. Chunked features must match frames normalised by the session's running
 * mean, and a reset provider must match a fresh one. The decoder mask and warm-up rows must cover
 * the start-up delay, flush must carry every real frame out of the delay, and resampled input must
 * not depend on how the audio is split into writes.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"
#include "VoxtrelAudio/Shared/SoxrResampler.h"

namespace voxtrel::testing {
namespace {

struct Chunk {
  std::vector<float> features;
  std::vector<float> mask;
  int warmupFrames = 0;
};

// Takes every ready input and copies its arrays, because the provider refills the same input on
// the next emitNextChunk.
std::vector<Chunk> takeChunks(LSEENDFeatureProvider& provider) {
  std::vector<Chunk> chunks;
  while (const LSEENDInput* input = provider.emitNextChunk()) {
    chunks.push_back(
        {input->melFeatures.toFloats(), input->decoderMask.toFloats(), input->warmupFrames});
  }
  return chunks;
}

// The model inputs of a whole session computed in one piece: log-mel frames of the stream after
// nFFT ÷ 2 leading zeros, in base 10, each minus the mean of all frames up to and including it;
// `contextSize` zero frames ahead; every chunk a window of melFrames frames, chunkSize ×
// subsampling frames after the previous one.
std::vector<std::vector<float>> expectedFeatures(const LSEENDMetadata& m,
                                                 const std::vector<float>& audio) {
  AudioMelSpectrogram mel(
      AudioMelSpectrogramOptions::lsEend(m.sampleRate, m.nMels, m.hopLength, m.winLength));
  std::vector<float> padded(static_cast<std::size_t>(m.nFFT() / 2), 0.0f);
  padded.insert(padded.end(), audio.begin(), audio.end());
  // Only whole audio chunks (with their right context) become frames.
  const long long usable = static_cast<long long>(padded.size()) - (m.nFFT() - m.hopLength);
  const long long audioChunks = std::max(0LL, usable / m.chunkSamples());
  // Each audio chunk gives chunkSize × subsampling mel frames, the same step the windows below
  // advance by.
  const int frames = static_cast<int>(audioChunks) * m.chunkSize * m.subsampling;
  const auto raw =
      mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, frames);
  const auto bands = static_cast<std::size_t>(m.nMels);
  std::vector<float> stream(static_cast<std::size_t>(m.contextSize) * bands, 0.0f);
  std::vector<double> sum(bands, 0.0);
  for (int t = 0; t < frames; ++t) {
    for (std::size_t b = 0; b < bands; ++b) {
      // Dividing by ln 10 converts to base 10. The sums are kept in double, so the mean is a plain
      // prefix mean; for example, 2 then 4 give 2 − 2 = 0 and 4 − 3 = 1.
      const double value = raw.mel[static_cast<std::size_t>(t) * bands + b] / std::log(10.0);
      sum[b] += value;
      stream.push_back(static_cast<float>(value - sum[b] / (t + 1)));
    }
  }
  std::vector<std::vector<float>> chunks;
  const std::size_t window = static_cast<std::size_t>(m.melFrames()) * bands;
  const std::size_t step = static_cast<std::size_t>(m.chunkSize * m.subsampling) * bands;
  // Windows of melFrames frames step one chunk at a time, and a partial last window is left out.
  for (std::size_t start = 0; start + window <= stream.size(); start += step) {
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                        stream.begin() + static_cast<std::ptrdiff_t>(start + window));
  }
  return chunks;
}

void expectNear(const std::vector<float>& expected, const std::vector<float>& actual,
                float tolerance, const std::string& where) {
  // An ASSERT in a void helper returns only from the helper, but the failure is still recorded for
  // the test.
  ASSERT_EQ(expected.size(), actual.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(expected[i], actual[i], tolerance) << where << " value " << i;
  }
}

class LSEENDFeatureProviderTest : public ::testing::TestWithParam<LSEENDMetadata> {};

// The mean runs over every frame of the session, across chunk boundaries and addAudio calls.
TEST_P(LSEENDFeatureProviderTest, ChunksHoldRunningMeanNormalisedLog10MelWindows) {
  const auto& m = GetParam();
  const auto audio =
      lseendTestAudio(static_cast<std::size_t>(m.sampleRate) * 27 / 10, m.sampleRate);
  LSEENDFeatureProvider provider(m);
  provider.addAudio(std::span(audio).first(audio.size() / 3), std::nullopt);
  auto chunks = takeChunks(provider);
  // The second write names the model's own rate, which must give the same result as passing no
  // rate.
  provider.addAudio(std::span(audio).subspan(audio.size() / 3), double(m.sampleRate));
  const auto later = takeChunks(provider);
  chunks.insert(chunks.end(), later.begin(), later.end());

  const auto expected = expectedFeatures(m, audio);
  // More than ten chunks make the comparison run across many chunk boundaries and both addAudio
  // calls.
  ASSERT_GT(expected.size(), 10u);
  ASSERT_EQ(expected.size(), chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    expectNear(expected[k], chunks[k].features, 2e-4f, "chunk " + std::to_string(k));
  }
}

TEST_P(LSEENDFeatureProviderTest, ResetRestartsTheMeanTheQueuesAndTheMask) {
  const auto& m = GetParam();
  const auto first = lseendTestAudio(static_cast<std::size_t>(m.sampleRate), m.sampleRate, 1);
  const auto second = lseendTestAudio(static_cast<std::size_t>(m.sampleRate), m.sampleRate, 2);
  LSEENDFeatureProvider continued(m);
  continued.addAudio(first, std::nullopt);
  takeChunks(continued);
  LSEENDFeatureProvider restarted(m);
  restarted.addAudio(first, std::nullopt);
  takeChunks(restarted);
  // A partial write before reset also checks that audio still queued at reset is dropped.
  restarted.addAudio(std::span(second).first(100), std::nullopt);
  restarted.reset();
  LSEENDFeatureProvider fresh(m);

  continued.addAudio(second, std::nullopt);
  restarted.addAudio(second, std::nullopt);
  fresh.addAudio(second, std::nullopt);
  const auto afterReset = takeChunks(restarted);
  const auto expected = takeChunks(fresh);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(expected.size(), afterReset.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(expected[k].features, afterReset[k].features) << k;
    EXPECT_EQ(expected[k].mask, afterReset[k].mask) << k;
    EXPECT_EQ(expected[k].warmupFrames, afterReset[k].warmupFrames) << k;
  }
  // Without a reset, the running mean still holds the first session's frames, so the continued
  // provider's last chunk must differ.
  EXPECT_NE(expected.back().features, takeChunks(continued).back().features);
}

// The mask is zero over the session's first convDelay frames; those are the warm-up rows.
TEST_P(LSEENDFeatureProviderTest, TheDecoderMaskCoversTheStartUpDelay) {
  const auto& m = GetParam();
  LSEENDFeatureProvider provider(m);
  provider.addAudio(lseendTestAudio(static_cast<std::size_t>(m.chunkSamples()) * 5, m.sampleRate),
                    std::nullopt);
  const auto chunks = takeChunks(provider);
  // There must be enough chunks to pass the delay and include at least one full chunk of ones.
  ASSERT_GE(chunks.size() * static_cast<std::size_t>(m.chunkSize),
            static_cast<std::size_t>(m.convDelay + m.chunkSize));
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const int first = static_cast<int>(k) * m.chunkSize;
    std::vector<float> mask;
    for (int t = 0; t < m.chunkSize; ++t) {
      mask.push_back(first + t >= m.convDelay ? 1.0f : 0.0f);
    }
    EXPECT_EQ(mask, chunks[k].mask) << k;
    // For example, convDelay 3 and chunkSize 4 give 3 warm-up rows on chunk 0 and clamp(−1, 0, 4)
    // = 0 on chunk 1.
    EXPECT_EQ(std::clamp(m.convDelay - first, 0, m.chunkSize), chunks[k].warmupFrames) << k;
  }
}

// Less than one chunk gives no input until the end of the stream pads it out. The padding
// carries every real frame (one per subsampling × hop samples begun) through the model's delay,
// whatever the stream's length, and adds less than a chunk beyond.
TEST_P(LSEENDFeatureProviderTest, FlushCompletesTheStream) {
  const auto& m = GetParam();
  EXPECT_EQ(static_cast<std::size_t>(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) +
                                     m.nFFT() / 2),
            LSEENDFeatureProvider(m).flushSampleCount());
  const auto audio = lseendTestAudio(static_cast<std::size_t>(m.chunkSamples()) * 3, m.sampleRate);
  // Lengths step by 97 from 1, so many remainders against the chunk and frame sizes are tried.
  for (std::size_t samples = 1; samples < audio.size(); samples += 97) {
    LSEENDFeatureProvider provider(m);
    provider.addAudio(std::span(audio).first(samples), std::nullopt);
    const auto before = takeChunks(provider).size();
    if (samples < static_cast<std::size_t>(m.chunkSamples())) {
      ASSERT_EQ(0u, before) << samples;
    }
    provider.flush();
    const auto chunks = before + takeChunks(provider).size();
    // Frames leaving the model are the emitted rows minus the delay. For example, subsampling 10,
    // hop 160 and 1601 samples give framesIn 2, so chunks × chunkSize − convDelay must lie between
    // 2 and 2 + chunkSize.
    const int framesOut = static_cast<int>(chunks) * m.chunkSize - m.convDelay;
    const int framesIn =
        static_cast<int>(std::ceil(double(samples) / (m.subsampling * m.hopLength)));
    ASSERT_GE(framesOut, framesIn) << samples;
    ASSERT_LE(framesOut, framesIn + m.chunkSize) << samples;
  }
}

// One resampler serves the whole stream: pieces of any size give the samples of one conversion.
TEST_P(LSEENDFeatureProviderTest, AudioAtAnotherRateIsResampledAsOneStream) {
  const auto& m = GetParam();
  const double sourceRate = m.sampleRate == 8000 ? 16000.0 : 11025.0;
  const auto audio =
      lseendTestAudio(static_cast<std::size_t>(sourceRate * 1.9), static_cast<int>(sourceRate));
  LSEENDFeatureProvider whole(m);
  whole.addAudio(audio, sourceRate);
  whole.flush();
  LSEENDFeatureProvider pieces(m);
  // Piece sizes grow by 37 from 1, so they vary, and the last piece is clipped to what remains.
  for (std::size_t offset = 0, size = 1; offset < audio.size(); offset += size, size += 37) {
    pieces.addAudio(std::span(audio).subspan(offset, std::min(size, audio.size() - offset)),
                    sourceRate);
  }
  pieces.flush();
  LSEENDFeatureProvider converted(m);
  converted.addAudio(resampleMono(audio, sourceRate, m.sampleRate), std::nullopt);
  converted.flush();

  const auto expected = takeChunks(converted);
  const auto fromWhole = takeChunks(whole);
  const auto fromPieces = takeChunks(pieces);
  ASSERT_EQ(expected.size(), fromWhole.size());
  ASSERT_EQ(expected.size(), fromPieces.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Comparing the whole stream with a separate one-shot resampleMono allows a looser tolerance
    // than comparing whole with pieces, which both go through the provider's streaming resampler.
    expectNear(expected[k].features, fromWhole[k].features, 1e-3f, "whole " + std::to_string(k));
    expectNear(fromWhole[k].features, fromPieces[k].features, 1e-4f, "pieces " + std::to_string(k));
  }
}

INSTANTIATE_TEST_SUITE_P(TwoStepSizes, LSEENDFeatureProviderTest,
                         ::testing::ValuesIn(lseendTestMetadataSets()));

}  // namespace
}  // namespace voxtrel::testing
