/*
 * Checks the embedding extractor against small test networks written to a temporary folder and
 * loaded for CPU only. The fixture builds recordings out of 10 s windows, each at a constant
 * amplitude, with per-frame speaker activity, and runs the in-memory extraction overload. Results
 * are compared with what the test embedding network is expected to produce for a given level and
 * mask. The PLDA transform is wrapped so each test can see the batch sizes it received.
 */
#include "VoxtrelAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PldaRhoNetwork.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"

namespace voxtrel {
namespace {

using testing::kAmplitudeStep;

constexpr int kFrames = 589;
constexpr std::int64_t kWindow = 160000;
// Integer division: 160000 / 589 gives 271 samples per frame, which the embedSpan test uses to
// place its partial frame.
constexpr std::int64_t kHop = kWindow / kFrames;
constexpr double kFrameDuration = 10.0 / 589.0;

// One window's activity: per local speaker the frames [first, last) it is active on.
struct Activity {
  int first = 0;
  int last = 0;
};

// Always three speaker columns; each listed speaker gets weight 1 on frames [first, last) of its
// own column, and unlisted columns stay zero.
std::vector<std::vector<float>> weightsOf(const std::vector<Activity>& speakers,
                                          int frames = kFrames) {
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames),
                                       std::vector<float>(3, 0.0f));
  for (std::size_t s = 0; s < speakers.size(); ++s) {
    for (int f = speakers[s].first; f < speakers[s].last; ++f) {
      rows[static_cast<std::size_t>(f)][s] = 1.0f;
    }
  }
  return rows;
}

std::vector<float> maskOf(const Activity& activity, int frames = kFrames) {
  std::vector<float> mask(static_cast<std::size_t>(frames), 0.0f);
  std::fill(mask.begin() + activity.first, mask.begin() + activity.last, 1.0f);
  return mask;
}

class OfflineEmbeddingExtractorTest : public ::testing::Test {
 protected:
  OfflineEmbeddingExtractorTest() {
    testing::writeTestFbankNetwork(folder.path() / "FBank");
    testing::writeTestEmbeddingNetwork(folder.path() / "Embedding");
    testing::writeTestPldaRhoNetwork(folder.path() / "PldaRho");
    fbank = loadCompiledModel(folder.path() / "FBank", ComputeUnits::cpuOnly);
    embedding = loadCompiledModel(folder.path() / "Embedding", ComputeUnits::cpuOnly);
    auto network =
        pldaRhoNetwork(loadCompiledModel(folder.path() / "PldaRho", ComputeUnits::cpuOnly));
    // The wrapper records each batch size before delegating to the real network, including the
    // transform's own one-row warm-up calls.
    plda = std::make_shared<PLDATransform>(
        [this, network](const std::vector<float>& input, int batch) {
          pldaBatches.push_back(batch);
          return network(input, batch);
        },
        testing::testPldaPsi());
  }

  // Built anew on each call, so config changes made in a test take effect for the next run.
  OfflineEmbeddingExtractor extractor() { return {fbank, embedding, plda, config}; }

  // Windows 10 s apart; window k's samples sit at `amplitudes[k]` in every frame.
  void addWindow(std::vector<Activity> speakers, float amplitude) {
    // The new window starts at k·kWindow. Filling from there to the end touches only this window,
    // because the audio was just resized to end with it.
    const auto k = static_cast<std::int64_t>(segmentation.numChunks);
    audio.resize(static_cast<std::size_t>((k + 1) * kWindow), 0.0f);
    std::fill(audio.begin() + k * kWindow, audio.end(), amplitude);
    segmentation.speakerWeights.push_back(weightsOf(speakers));
    segmentation.chunkOffsets.push_back(10.0 * static_cast<double>(k));
    ++segmentation.numChunks;
  }

  // numFrames and frameDuration are set here so tests that reset the segmentation need not repeat
  // them.
  std::vector<TimedEmbedding> run() {
    segmentation.numFrames = kFrames;
    segmentation.frameDuration = kFrameDuration;
    return extractor().extractEmbeddings(audio, segmentation);
  }

  // The expected embedding assumes every frame's level is the amplitude divided by the test
  // amplitude step.
  static std::vector<float> expected(float amplitude, const std::vector<float>& mask) {
    return testing::expectedTestEmbedding(
        std::vector<float>(mask.size(), amplitude / kAmplitudeStep), mask);
  }

  modelruntime::TestFolder folder;
  CompiledModel fbank;
  CompiledModel embedding;
  std::shared_ptr<PLDATransform> plda;
  std::vector<int> pldaBatches;
  OfflineDiarizerConfig config;
  std::vector<float> audio;
  SegmentationOutput segmentation;
};

// Values must agree within 1e-4; a size mismatch stops the comparison at once.
void expectNear(const std::vector<float>& expected, const std::vector<float>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(expected[i], actual[i], 1e-4) << "value " << i;
  }
}

TEST_F(OfflineEmbeddingExtractorTest,
       MasksBelowTheThresholdsGiveNoEmbeddingAndShortCleanOnesFallBack) {
  struct Case {
    const char* name;
    double minSegmentDuration;
    std::vector<Activity> speakers;
    // Per embedded speaker: its index and the mask that was used.
    std::vector<std::pair<int, std::vector<float>>> embedded;
  };
  // The first case's speaker 0 has an empty range and speaker 1 has 100 frames, below 117.8, so
  // nothing is embedded. The clean speaker's 300 frames pass both the fifth and the 1 s minimum of
  // 59 frames.
  const std::vector<Case> cases = {
      {"100 of 589 frames is below a fifth", 0.0, {{0, 0}, {0, 100}}, {}},
      {"a clean speaker", 1.0, {{100, 400}}, {{0, maskOf({100, 400})}}},
      // Speaker 0 on 0-200, speaker 1 on 50-589: 150 overlapped frames leave 50 clean.
      {"overlap leaves too little",
       1.0,
       {{0, 200}, {50, 589}},
       {{1,
         [] {
           auto clean = maskOf({50, 589});
           std::fill(clean.begin() + 50, clean.begin() + 200, 0.0f);
           return clean;
         }()}}},
      // Speaker 1's 150 clean frames pass a fifth (117.8) but not 3 s (177 frames): its full mask
      // is used. Speaker 0 keeps 50 clean frames: none.
      {"short clean mask falls back", 3.0, {{0, 200}, {50, 350}}, {{1, maskOf({50, 350})}}},
  };
  // Each case starts from an empty segmentation and audio, so windows from earlier cases cannot
  // leak into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.embedding.minSegmentDurationSeconds = c.minSegmentDuration;
    segmentation = {};
    audio.clear();
    addWindow(c.speakers, 0.3f);
    const auto embeddings = run();
    ASSERT_EQ(c.embedded.size(), embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
      const auto& [speaker, mask] = c.embedded[i];
      const auto& e = embeddings[i];
      EXPECT_EQ(speaker, e.speakerIndex);
      EXPECT_EQ(mask, e.frameWeights);
      // The expected start and end frames are the first and last 1.0 in the expected mask, and
      // times follow from them with zero offset.
      const auto first = std::find(mask.begin(), mask.end(), 1.0f) - mask.begin();
      const auto last = mask.rend() - std::find(mask.rbegin(), mask.rend(), 1.0f) - 1;
      EXPECT_EQ(first, e.startFrame);
      EXPECT_EQ(last, e.endFrame);
      EXPECT_DOUBLE_EQ(first * kFrameDuration, e.startTime);
      EXPECT_DOUBLE_EQ((last + 1) * kFrameDuration, e.endTime);
      expectNear(expected(0.3f, mask), e.embedding256);
    }
  }
}

TEST_F(OfflineEmbeddingExtractorTest, EmbeddingsReachPldaInBatchesOf32) {
  // 35 windows with two clean speakers each: 70 embeddings flushed as 32, 32 and 6, each flush
  // after the transform's one-row warm-up.
  for (int k = 0; k < 35; ++k) {
    // Amplitudes cycle through 0.1 to 0.4 over four windows, so neighbouring windows give
    // different embeddings.
    addWindow({{0, 250}, {300, 589}}, 0.1f * static_cast<float>(1 + k % 4));
  }
  const auto embeddings = run();
  EXPECT_EQ((std::vector<int>{1, 32, 1, 32, 1, 6}), pldaBatches);
  ASSERT_EQ(70u, embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    // Two embeddings per window, in window order and then speaker order.
    EXPECT_EQ(static_cast<int>(i / 2), e.chunkIndex);
    EXPECT_EQ(static_cast<int>(i % 2), e.speakerIndex);
    // Speaker 1 starts at frame 300 of its window, so its start time is the window offset plus 300
    // frame durations.
    EXPECT_DOUBLE_EQ(10.0 * e.chunkIndex + (i % 2 == 0 ? 0 : 300) * kFrameDuration, e.startTime);
    const float amplitude = 0.1f * static_cast<float>(1 + e.chunkIndex % 4);
    expectNear(expected(amplitude, e.frameWeights), e.embedding256);
    ASSERT_EQ(128u, e.rho128.size());
    for (std::size_t j = 0; j < 128; ++j) {
      // The test PLDA network scales the first 128 embedding values by kRhoScale.
      ASSERT_NEAR(testing::kRhoScale * e.embedding256[j], e.rho128[j], 1e-5);
    }
  }
}

TEST_F(OfflineEmbeddingExtractorTest, WindowsPastTheEndOrWithoutFramesAreSkipped) {
  addWindow({{0, 300}}, 0.2f);
  addWindow({{0, 300}}, 0.2f);
  // Window 0 loses its weights and window 1 starts past the recording, so both are skipped; window
  // 2 keeps its original chunk index.
  segmentation.speakerWeights[0].clear();
  segmentation.chunkOffsets[1] = 35.0;  // the recording ends at 30 s
  addWindow({{0, 300}}, 0.2f);
  const auto embeddings = run();
  ASSERT_EQ(1u, embeddings.size());
  EXPECT_EQ(2, embeddings[0].chunkIndex);
}

TEST_F(OfflineEmbeddingExtractorTest, MaskSimilarityReusesTheLastEmbeddingWithinABatch) {
  struct Case {
    EmbeddingSkipStrategy skip;
    int batchSize;
    int secondPeak;  // the axis of the second window's embedding
  };
  // Without skipping the second window gets its own embedding. With skipping and one batch of 32
  // it reuses the first window's. With a batch size of 1 the cache is cleared between windows, so
  // it is computed again.
  for (const Case& c : {Case{EmbeddingSkipStrategy::none(), 32, 2},
                        Case{EmbeddingSkipStrategy::maskSimilarity(0.9f), 32, 1},
                        Case{EmbeddingSkipStrategy::maskSimilarity(0.9f), 1, 2}}) {
    SCOPED_TRACE(c.batchSize);
    config.embedding.skipStrategy = c.skip;
    config.embedding.batchSize = c.batchSize;
    segmentation = {};
    audio.clear();
    addWindow({{0, 300}}, 0.1f);
    // The masks' cosine is 290 / √(300·290) ≈ 0.983, above the 0.9 threshold.
    addWindow({{10, 300}}, 0.2f);  // cosine of the masks ≈ 0.98
    const auto embeddings = run();
    ASSERT_EQ(2u, embeddings.size());
    EXPECT_NEAR(1.0f, embeddings[0].embedding256[1], 1e-4);
    EXPECT_NEAR(1.0f, embeddings[1].embedding256[static_cast<std::size_t>(c.secondPeak)], 1e-4);
    // Even when the embedding is reused, the row keeps its own mask and frame range.
    EXPECT_EQ(maskOf({10, 300}), embeddings[1].frameWeights);
  }
}

TEST_F(OfflineEmbeddingExtractorTest, ShorterMasksAreResampledToTheNetworkFrames) {
  // A window of 300 frames: the speaker's mask over its first half reaches the network as
  // about the first half of 589 weights.
  addWindow({}, 0.2f);
  // Only speaker 0 is active, on frames 0–149 of a 300-frame window.
  segmentation.speakerWeights[0] = weightsOf({{0, 150}}, 300);
  const auto embeddings = run();
  ASSERT_EQ(1u, embeddings.size());
  // frameWeights keep the window's own 300 frames, while the network received the 589-frame
  // resampled mask.
  EXPECT_EQ(maskOf({0, 150}, 300), embeddings[0].frameWeights);
  EXPECT_EQ(149, embeddings[0].endFrame);
  const auto resampled =
      WeightInterpolation::InterpolationCoefficients(300, kFrames).apply(maskOf({0, 150}, 300));
  expectNear(expected(0.2f, resampled), embeddings[0].embedding256);
}

TEST(WeightInterpolationTest, BlendsTheTwoNearestInputs) {
  struct Case {
    std::vector<float> input;
    int outputLength;
    std::vector<float> output;
  };
  // The cases cover doubling the length, halving it, a single input and an unchanged length.
  for (const Case& c : {Case{{1, 3}, 4, {1, 1.5, 2.5, 3}}, Case{{1, 2, 3, 4}, 2, {1.5, 3.5}},
                        Case{{5}, 3, {5, 5, 5}}, Case{{1, 2, 3}, 3, {1, 2, 3}}}) {
    const WeightInterpolation::InterpolationCoefficients coefficients(
        static_cast<int>(c.input.size()), c.outputLength);
    EXPECT_EQ(c.output, coefficients.apply(c.input));
  }
}

TEST_F(OfflineEmbeddingExtractorTest, EmbedSpanMarksTheSpansShareOfTheWindow) {
  // 0.5 s of a 10 s window: round(8000 ÷ 160000 × 589) = 29 weights.
  const ArrayAudioSampleSource source(std::vector<float>(3 * 16000, 0.4f));
  auto e = extractor();
  const auto embedded = e.embedSpan(source, 1.0, 1.5);
  std::vector<float> levels(kFrames, 0.0f);
  // With 271 samples per frame, 8000 samples fill 29 frames fully; the 30th gets the remaining 141
  // samples' share of the level.
  std::fill(levels.begin(), levels.begin() + 8000 / kHop, 4.0f);
  levels[8000 / kHop] = 4.0f * static_cast<float>(8000 % kHop) / static_cast<float>(kHop);
  expectNear(testing::expectedTestEmbedding(levels, maskOf({0, 29})), embedded);
  EXPECT_NEAR(29.0f / 589.0f, embedded.back(), 1e-6);

  // 2.5–3.5 s still has 0.5 s of audio and succeeds; 4.0–5.0 s starts past the 3 s end and must
  // throw with its times formatted as "4s" and "5s".
  try {
    e.embedSpan(source, 2.5, 3.5);
    e.embedSpan(source, 4.0, 5.0);
    FAIL() << "an empty span was embedded";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ("Processing failed: embedSpan: empty span [4s, 5s)", error.what());
  }
}

TEST_F(OfflineEmbeddingExtractorTest, AModelWithoutANamedInputCannotBeUsed) {
  // An embedding model with the features input and embedding output but no weights input.
  modelruntime::ModelFolderWriter w;
  w.input("fbank_features", "fp32", {1, kFrames, 80});
  w.op("identity", {{"embedding", "fp32", {1, kFrames, 80}}}, {{"x", "fbank_features"}});
  w.output("embedding");
  w.write(folder.file("NoWeights"));
  embedding = loadCompiledModel(folder.path() / "NoWeights", ComputeUnits::cpuOnly);
  ::testing::internal::CaptureStderr();
  try {
    extractor();
    FAIL() << "built without a weights input";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ("Processing failed: Embedding model missing `weights` multiarray input",
                 error.what());
  }
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                   "[ERROR] [VoxtrelAudio.OfflineEmbedding] Embedding model "
                                   "missing `weights` multiarray input"));
}

TEST_F(OfflineEmbeddingExtractorTest, AStreamErrorEndsTheExtraction) {
  const ArrayAudioSampleSource source(std::vector<float>(kWindow, 0.1f));
  SegmentationChunkStream stream;
  // One window is delivered before the stream finishes with an error; the error must reach the
  // caller unchanged instead of a partial result.
  stream.yield({0, 0.0, kFrameDuration, {}, weightsOf({{0, 300}})});
  stream.finish(std::make_exception_ptr(std::runtime_error("segmentation failed")));
  auto e = extractor();
  EXPECT_THROW(
      {
        try {
          e.extractEmbeddings(source, stream);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ("segmentation failed", error.what());
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace voxtrel
