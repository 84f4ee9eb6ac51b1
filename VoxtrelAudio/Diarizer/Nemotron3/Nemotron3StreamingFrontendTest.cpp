/*
 * Checks that the live front end, fed audio in uneven pieces and then flushed, yields chunks whose
 * frames match the whole-recording mel spectrogram.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"

#include <gtest/gtest.h>

#include <random>

namespace voxtrel {
namespace {

std::vector<float> noise(std::size_t n) {
  std::mt19937 engine(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) {
    x = d(engine);
  }
  return v;
}

// The live front end's chunks hold exactly the frames of the whole-recording mel (pre-emphasis
// inside, centre padding), however the audio arrives; chunk bounds follow the core and context.
TEST(Nemotron3StreamingFrontendTest, ChunksCarryTheWholeRecordingMelFrames) {
  const auto config = Nemotron3Config::low();
  const auto audio = noise(45677);
  AudioMelSpectrogram whole(AudioMelSpectrogramOptions::nemotron3WholeRecording());
  const auto reference = whole.computeFlatTransposed(audio);
  ASSERT_EQ((45677 + 112) / 160 + 1, reference.melLength);

  Nemotron3StreamingFrontend frontend(config);
  std::vector<Nemotron3MelChunk> chunks;
  const auto drain = [&](bool end) {
    frontend.computeMel(end);
    while (auto chunk = frontend.nextChunk(end)) {
      chunks.push_back(std::move(*chunk));
    }
  };
  // Piece sizes grow as 1, 10, 37, 118 and so on, so call boundaries fall at irregular sample
  // counts.
  for (std::size_t at = 0, size = 1; at < audio.size(); at += size, size = size * 3 + 7) {
    size = std::min(size, audio.size() - at);
    frontend.appendAudio(std::span(audio).subspan(at, size));
    drain(false);
  }
  const std::size_t live = chunks.size();
  // Flushing adds the zero-padded tail frames and emits the chunks that end of stream allows.
  drain(true);
  EXPECT_EQ(reference.melLength, frontend.melFramesComputed());
  EXPECT_EQ(3u, live);  // 45677 samples: 284 mel frames live, 72 per core plus 32 ahead

  int expectedStart = 0;
  for (const auto& chunk : chunks) {
    SCOPED_TRACE(chunk.coreStart);
    EXPECT_EQ(expectedStart, chunk.coreStart);
    EXPECT_EQ(0, chunk.leftOffset);
    EXPECT_EQ(std::min(chunk.coreStart + 72, reference.melLength), chunk.coreEnd);
    EXPECT_EQ(std::min(32, reference.melLength - chunk.coreEnd), chunk.rightOffset);
    EXPECT_EQ(chunk.coreEnd - chunk.coreStart + chunk.rightOffset, chunk.length);
    // Each chunk has 104 rows (72 core plus 32 right context) of 128 bands. Rows past its length
    // must be zero.
    ASSERT_EQ(104u * 128u, chunk.features.size());
    for (int t = 0; t < 104; ++t) {
      for (int b = 0; b < 128; ++b) {
        const float expected =
            t < chunk.length ? reference.mel[(chunk.coreStart + t) * 128 + b] : 0.0f;
        ASSERT_NEAR(expected, chunk.features[t * 128 + b], 1e-4) << t << " " << b;
      }
    }
    expectedStart = chunk.coreEnd;
  }
  EXPECT_EQ(reference.melLength, expectedStart);
}

}  // namespace
}  // namespace voxtrel
