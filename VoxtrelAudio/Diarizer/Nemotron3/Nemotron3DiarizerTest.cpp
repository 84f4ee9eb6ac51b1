/*
 * Exercises the Nemotron 3 diarizer end to end on test-network bundles written once per suite. The
 * "ok" folder holds both the low and the fast32-split configurations, and the "failing" folder
 * holds a network that fails on a partial chunk. The streaming path (appendAudio,
 * processBufferedAudio, finishStream, reset) is checked for chunk timing, per-frame totals under
 * arbitrary append sizes, finishing rules, bounded buffers and rollback after a failed step.
 * processComplete is checked against the stream, with skip masks and at cache capacity. The static
 * segments helper is checked on a small hand-made matrix.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;

// Two voices of different pitch taking turns, with a little noise.
std::vector<float> speech(std::size_t n, unsigned seed = 5) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Each 24,000-sample block (1.5 s at 16 kHz) keeps one pitch, and the pitch alternates from
    // block to block: samples 0 ..< 24000 use 180 Hz and samples 24000 ..< 48000 use 410 Hz.
    const double pitch = (i / 24000) % 2 == 0 ? 180.0 : 410.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * pitch * t)) + noise(engine);
  }
  return samples;
}

int expectedFrames(long long n) {
  // Expected mel frame count for n samples. For n = 1, 113 / 160 = 0, plus 1 gives 1 frame. For n
  // = 5000, 5112 / 160 = 31, plus 1 gives 32. No samples give no frames.
  return n >= 1 ? static_cast<int>((n + 112) / 160 + 1) : 0;
}

int frameTotal(const std::vector<Nemotron3ChunkResult>& results) {
  int total = 0;
  for (const auto& r : results) {
    // Every result must carry 8 probabilities per frame, frame-major, one for each of the 8
    // speaker slots these configurations report.
    EXPECT_EQ(static_cast<std::size_t>(r.frameCount) * 8, r.probabilities.size());
    total += r.frameCount;
  }
  return total;
}

class Nemotron3DiarizerTest : public ::testing::Test {
 protected:
  // Both configurations are written into the same "ok" folder, so one bundle path serves either.
  // The raw folder pointer lives for the whole suite and is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    folder_ = new modelruntime::TestFolder();
    for (const auto& config : {Nemotron3Config::low(), split()}) {
      testing::writeNemotron3Bundle(config, folder_->path() / "ok");
    }
    testing::writeNemotron3Bundle(Nemotron3Config::low(), folder_->path() / "failing",
                                  {.failOnPartialChunk = true});
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  // Dereferences the preset without a check, so the "fast32-split" preset must exist.
  static Nemotron3Config split() { return *Nemotron3Config::preset("fast32-split"); }

  // Each call loads the models afresh from the named bundle, on the CPU only, so every diarizer
  // gets models of its own.
  static Nemotron3Diarizer diarizer(const Nemotron3Config& config, const char* bundle = "ok") {
    return Nemotron3Diarizer(
        config, Nemotron3Models::load(config, folder_->path() / bundle, ComputeUnits::cpuOnly));
  }

  static modelruntime::TestFolder* folder_;
};

modelruntime::TestFolder* Nemotron3DiarizerTest::folder_ = nullptr;

TEST_F(Nemotron3DiarizerTest, LowYieldsItsFirstChunkAfter16736SamplesAnd72FramesPerChunk) {
  auto d = diarizer(Nemotron3Config::low());
  const auto audio = speech(16736 + 3 * 11520);
  // One sample short of 16736 must yield nothing, and the single next sample must complete exactly
  // one chunk, which pins the threshold to the exact sample.
  d.appendAudio(std::span(audio).first(16735));
  EXPECT_TRUE(d.processBufferedAudio().empty());
  d.appendAudio(std::span(audio).subspan(16735, 1));
  const auto first = d.processBufferedAudio();
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(72, first[0].frameCount);
  EXPECT_EQ(8, first[0].numSpeakers);

  d.appendAudio(std::span(audio).subspan(16736));
  const auto more = d.processBufferedAudio();
  ASSERT_EQ(3u, more.size());  // each further 72 mel frames (11,520 samples) completes a chunk
  for (const auto& r : more) {
    EXPECT_EQ(72, r.frameCount);
  }
}

TEST_F(Nemotron3DiarizerTest, AStreamYieldsOneFramePerMelFrameWhateverThePieces) {
  std::mt19937 engine(11);
  // Lengths cover tiny streams (1, 255 and 256 samples), values near the first-chunk threshold,
  // and long streams that end mid-chunk.
  const long long lengths[] = {1, 255, 256, 16736, 16897, 40000, 83211};
  for (const auto& config : {Nemotron3Config::low(), split()}) {
    auto d = diarizer(config);
    for (const long long n : lengths) {
      SCOPED_TRACE(config.modelFileName + " N=" + std::to_string(n));
      // The same diarizer is reused for every length, so reset must clear all stream state,
      // including a finished stream.
      d.reset();
      const auto audio = speech(static_cast<std::size_t>(n));
      std::uniform_int_distribution<long long> piece(1, 7000);
      int total = 0;
      for (long long at = 0; at < n;) {
        // Pieces are random, 1 to 7000 samples, with the last one clipped to what remains, so
        // chunk and mel-window edges fall at arbitrary points within appends.
        const long long size = std::min(piece(engine), n - at);
        d.appendAudio(std::span(audio).subspan(static_cast<std::size_t>(at), size));
        total += frameTotal(d.processBufferedAudio());
        at += size;
      }
      total += frameTotal(d.finishStream());
      EXPECT_EQ(expectedFrames(n), total);
      // The diarizer's own frame count must agree with the sum over the returned results.
      EXPECT_EQ(total, d.streamedFrameCount());
    }
  }
}

TEST_F(Nemotron3DiarizerTest, FinishingTwiceOrWithoutAudioYieldsNothing) {
  auto d = diarizer(Nemotron3Config::low());
  // Finishing with no audio yields nothing, and a finished stream rejects further audio with
  // Nemotron3Error until reset.
  EXPECT_TRUE(d.finishStream().empty());
  EXPECT_TRUE(d.finishStream().empty());
  EXPECT_THROW(d.appendAudio(speech(100)), Nemotron3Error);

  d.reset();
  d.appendAudio(speech(5000));
  // 5000 samples stay below the first-chunk threshold, so finishStream alone must emit all 32
  // frames.
  EXPECT_EQ(expectedFrames(5000), frameTotal(d.finishStream()));
  EXPECT_TRUE(d.finishStream().empty());
  EXPECT_TRUE(d.processBufferedAudio().empty());
}

TEST_F(Nemotron3DiarizerTest, LiveMemoryStaysBounded) {
  auto d = diarizer(Nemotron3Config::low());
  const auto audio = speech(16000);
  std::size_t maxSamples = 0, maxMel = 0;
  // Thirty one-second appends follow. Each adds 100 mel frames at 160 samples per frame, which
  // accounts for the 100 in the mel bound below.
  for (int second = 0; second < 30; ++second) {
    d.appendAudio(audio);
    d.processBufferedAudio();
    maxSamples = std::max(maxSamples, d.frontend().bufferedSamples());
    maxMel = std::max(maxMel, d.frontend().bufferedMelFrames());
  }
  // At most one append plus a chunk's worth of samples, and one chunk's mel frames.
  EXPECT_LT(maxSamples, 16000u + 104u * 160u + 512u);
  EXPECT_LE(maxMel, 104u + 100u);
}

TEST_F(Nemotron3DiarizerTest, WholeRecordingMatchesTheStreamInBothForms) {
  for (const auto& config : {Nemotron3Config::low(), split()}) {
    SCOPED_TRACE(config.modelFileName);
    auto d = diarizer(config);
    const auto audio = speech(61234);
    // Uneven pieces, so that pre-emphasis and mel windows cross the append boundaries.
    std::vector<float> streamed;
    const auto keep = [&](const std::vector<Nemotron3ChunkResult>& results) {
      for (const auto& r : results) {
        streamed.insert(streamed.end(), r.probabilities.begin(), r.probabilities.end());
      }
    };
    // The pieces 333 + 17001 + 1 + 43899 add up to all 61234 samples, with no gap or overlap.
    for (const auto& [at, size] : {std::pair{0, 333}, {333, 17001}, {17334, 1}, {17335, 43899}}) {
      d.appendAudio(std::span(audio).subspan(at, size));
      keep(d.processBufferedAudio());
    }
    keep(d.finishStream());
    // Taken before processComplete, which runs on the same diarizer and must end with the same
    // cache and FIFO lengths as the stream did.
    const auto streamState = d.state();

    const auto complete = d.processComplete(audio);

    EXPECT_EQ(expectedFrames(61234), complete.frameCount);
    ASSERT_EQ(streamed.size(), complete.probabilities.size());
    for (std::size_t i = 0; i < streamed.size(); ++i) {
      ASSERT_NEAR(streamed[i], complete.probabilities[i], 1e-4) << i;
    }
    EXPECT_EQ(streamState.spkcacheLength, d.state().spkcacheLength);
    EXPECT_EQ(streamState.fifoLength, d.state().fifoLength);
    const auto& profile = d.lastProfile();
    EXPECT_EQ(0, profile.skippedChunks);
    // For low, 61234 samples make 384 mel frames. Cores of 72 cut these into 5 full chunks and one
    // of 24, hence 6 chunks.
    EXPECT_EQ(config.splitGraph ? 2 : 6, profile.chunkCount);
    EXPECT_GT(profile.totalSeconds, 0.0);
    EXPECT_GE(profile.totalSeconds, profile.inferenceSeconds);
  }
}

TEST_F(Nemotron3DiarizerTest, WholeRecordingEdgeCases) {
  auto d = diarizer(Nemotron3Config::low());
  // An empty recording runs no chunk at all.
  const auto empty = d.processComplete({});
  EXPECT_TRUE(empty.probabilities.empty());
  EXPECT_EQ(0, empty.frameCount);
  EXPECT_EQ(0, d.lastProfile().chunkCount);

  const auto audio = speech(30000);
  const int frames = expectedFrames(30000);  // 188 mel frames: chunks of 72, 72 and 44
  // A mask that is false for every frame skips every chunk. Probabilities stay zero, no model step
  // runs and the FIFO ends empty.
  const auto silent = d.processComplete(audio, std::vector<bool>(frames, false));
  EXPECT_EQ(frames, silent.frameCount);
  EXPECT_EQ(std::vector<float>(static_cast<std::size_t>(frames) * 8, 0.0f), silent.probabilities);
  EXPECT_EQ(0, d.lastProfile().chunkCount);
  EXPECT_EQ(3, d.lastProfile().skippedChunks);
  EXPECT_EQ(0, d.state().fifoLength);

  // Speech only in the second chunk's core (mel frames 72 ..< 144); a short mask ends in silence.
  std::vector<bool> mask(100, false);
  // Frame 90 lies in the second chunk's core, 72 ..< 144, so only that chunk runs and the other
  // two are skipped.
  mask[90] = true;
  const auto partial = d.processComplete(audio, mask);
  EXPECT_EQ(frames, partial.frameCount);
  EXPECT_EQ(1, d.lastProfile().chunkCount);
  EXPECT_EQ(2, d.lastProfile().skippedChunks);
  const auto full = d.processComplete(audio);
  for (int t = 0; t < frames; ++t) {
    for (int s = 0; s < 8; ++s) {
      const float value = partial.probabilities[t * 8 + s];
      if (t < 72 || t >= 144) {
        EXPECT_EQ(0.0f, value) << t;
      } else {
        // The second chunk ran on an empty state, so it only matches where the state does not
        // show: its core probabilities come from the chunk itself.
        EXPECT_NEAR(full.probabilities[t * 8 + s], value, 1e-4) << t;
      }
    }
  }
}

TEST_F(Nemotron3DiarizerTest, ALongRecordingKeepsTheCacheCompressedAtCapacity) {
  const auto config = split();  // FIFO 40, cache 264: frames reach the cache after 3.2 s
  auto d = diarizer(config);
  // Forty seconds of audio is far past the 3.2 s after which frames move from the FIFO into the
  // cache. The cache therefore fills and must be compressed to its 264 slots.
  const auto audio = speech(16000 * 40);
  const auto result = d.processComplete(audio);
  EXPECT_EQ(expectedFrames(16000 * 40), result.frameCount);
  EXPECT_TRUE(d.state().spkcacheCompressed);
  EXPECT_EQ(264, d.state().spkcacheLength);
  EXPECT_LE(d.state().fifoLength, 40);
  // The test network calls most frames of this audio multi-speaker or silent, so disabled slots
  // dominate; each holds the learned silence embedding with zero probabilities.
  const auto silence = testing::nemotron3TestSilenceEmbedding();
  int silent = 0;
  for (int j = 0; j < 264; ++j) {
    // Cache slots are 512 floats wide and carry 8 predictions each. A slot equal to the silence
    // embedding must have all-zero predictions.
    if (std::equal(silence.begin(), silence.end(), d.state().spkcache.begin() + j * 512)) {
      ++silent;
      for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(0.0f, d.state().spkcachePreds[j * 8 + s]) << j;
      }
    }
  }
  EXPECT_GE(silent, 8);  // at least the silence slot of each speaker
}

TEST_F(Nemotron3DiarizerTest, AFailedModelStepLeavesTheStateAsItWas) {
  auto d = diarizer(Nemotron3Config::low(), "failing");
  d.appendAudio(speech(20000));
  // The first full chunk succeeds on the failing bundle, so the state holds FIFO frames before the
  // failure happens.
  ASSERT_EQ(1u, d.processBufferedAudio().size());
  const auto before = d.state();
  ASSERT_GT(before.fifoLength, 0);

  EXPECT_ANY_THROW(d.finishStream());  // the padded tail chunk makes the network fail

  // A throwing model step must roll back: the state and the streamed frame count stay as they were
  // after the first chunk of 72 frames.
  EXPECT_EQ(before, d.state());
  EXPECT_EQ(72, d.streamedFrameCount());
}

TEST(Nemotron3SegmentsTest, RunsAboveTheThresholdSortedByStart) {
  // 3 speakers × 10 frames.
  const std::vector<std::vector<float>> bySpeaker = {
      {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.6f, 0.6f, 0.6f, 0.6f},
      {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
      {0.5f, 0.51f, 0.51f, 0.1f, 0.1f, 0.1f, 0.6f, 0.6f, 0.6f, 0.9f},
  };
  // Interleaves the rows into frame-major order, so frame t of speaker s lands at t * 3 + s.
  std::vector<float> probabilities;
  for (int t = 0; t < 10; ++t) {
    for (const auto& speaker : bySpeaker) {
      probabilities.push_back(speaker[t]);
    }
  }
  // With 0.01 s frames, runs are taken strictly above 0.5, so speaker 2's 0.5 at frame 0 does not
  // start a run. Speaker 1's lone frame 5 makes a 0.01 s run, which is absent because it is
  // shorter than the 0.015 argument. The remaining runs come back ordered by start time.
  const auto segments = Nemotron3Diarizer::segments(probabilities, 10, 3, 0.5f, 0.01f, 0.015f);
  const std::vector<Nemotron3Segment> expected = {
      {0, 0.0f, 0.02f}, {1, 0.01f, 0.04f}, {2, 0.01f, 0.03f}, {0, 0.06f, 0.1f}, {2, 0.06f, 0.1f},
  };
  ASSERT_EQ(expected.size(), segments.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].speakerIndex, segments[i].speakerIndex) << i;
    EXPECT_FLOAT_EQ(expected[i].startSeconds, segments[i].startSeconds) << i;
    EXPECT_FLOAT_EQ(expected[i].endSeconds, segments[i].endSeconds) << i;
  }
  // Zero frames give no segments.
  EXPECT_TRUE(Nemotron3Diarizer::segments(probabilities, 0, 3, 0.5f, 0.01f, 0.0f).empty());
}

}  // namespace
}  // namespace voxtrel
