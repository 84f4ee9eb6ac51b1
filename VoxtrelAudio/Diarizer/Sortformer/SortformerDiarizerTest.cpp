/*
 * Drives the Sortformer diarizer end to end against a small generated test network whose
 * predictions are a known function of each eight-frame group's mean log-mel value. Every streamed
 * result can therefore be checked against a whole-signal reference built by expectedPredictions.
 * The fixture writes a fresh network file for each call and loads it on the CPU. run feeds audio
 * in pieces through addAudio and process, then calls finalizeSession and reads the finalized
 * timeline. The tests cover piece-size independence, the first-chunk threshold, short sessions,
 * one-time finalization and reset, output naming, float16 embeddings, metadata checks, errors
 * without models, resampling, whole-recording processing, partial failure and concurrent reading.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerDiarizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerTestNetwork.h"

namespace voxtrel::testing {
namespace {

// Values per model frame in the flattened predictions: speaker s of frame f sits at index f × S +
// s, which expectNear decodes for its failure messages.
constexpr int S = 4;

// Noise for the first two seconds of every four, silence for the other two.
std::vector<float> speechAndSilence(double seconds) {
  // A fixed seed, so every call with the same duration yields identical samples and separate
  // sessions can be compared exactly.
  std::mt19937 engine(11);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  // At 16 kHz the product is truncated, e.g. 9.3 s gives 148800 samples.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  // 32000 samples are 2 s at 16 kHz, so the choice between noise and silence flips every two
  // seconds.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = (i / 32000) % 2 == 0 ? d(engine) : 0.0f;
  return samples;
}

// What the test network gives for every model frame of a session: the mean of the whole
// signal's log-mel frames in each group of eight (missing frames counting as zero).
std::vector<float> expectedPredictions(const std::vector<float>& audio) {
  AudioMelSpectrogram mel(AudioMelSpectrogramOptions::sortformerStreaming());
  const auto whole = mel.computeFlatTransposed(audio);
  // Each model frame covers eight mel frames, rounded up: 0.5 s gives 51 mel frames and (51 + 7) /
  // 8 = 7 model frames.
  const int frames = (whole.melLength + 7) / 8;
  std::vector<float> expected;
  for (int g = 0; g < frames; ++g) {
    double sum = 0;
    // The min clips the last group to the mel frames that exist.
    for (int t = g * 8; t < std::min(g * 8 + 8, whole.melLength); ++t) {
      for (int b = 0; b < 128; ++b)
        sum += whole.mel[static_cast<std::size_t>(t) * 128 + b];
    }
    const auto mean = static_cast<float>(sum / (8 * 128));
    // S probabilities per model frame, appended in speaker order to match the timeline's layout.
    for (int s = 0; s < S; ++s)
      expected.push_back(sortformerTestProbability(s, mean));
  }
  return expected;
}

void expectNear(const std::vector<float>& expected, const std::vector<float>& actual) {
  // Sizes must agree first, so the element loop never reads past the end of actual.
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], 1e-4f) << "frame " << i / S << " speaker " << i % S;
}

class SortformerDiarizerTest : public ::testing::Test {
 protected:
  SortformerModels models(const SortformerTestNetworkOptions& options) {
    // A counter gives each network file a unique name, so a test that builds several models never
    // overwrites an earlier file.
    const auto path = folder_.path() / ("net" + std::to_string(networks_++) + ".mlmodelc");
    writeSortformerTestNetwork(path, options);
    // Loaded for the CPU only; the 0.0 is the recorded compilation duration.
    return SortformerModels(options.config, loadCompiledModel(path, ComputeUnits::cpuOnly), 0.0);
  }

  std::unique_ptr<SortformerDiarizer> ready(
      const SortformerConfig& config = SortformerConfig::balancedV2_1()) {
    auto diarizer = std::make_unique<SortformerDiarizer>(config);
    // The network options are derived from the same config, so model and diarizer agree unless a
    // test changes the options.
    diarizer->initialize(models(SortformerTestNetworkOptions::matching(config)));
    return diarizer;
  }

  // Feeds `audio` in pieces of `piece` samples, processing after each, then finalizes.
  static std::vector<float> run(SortformerDiarizer& diarizer, const std::vector<float>& audio,
                                std::size_t piece) {
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      // The last piece takes whatever remains, e.g. 148800 samples in pieces of 4099 end with a
      // piece of 1236.
      const auto count = std::min(piece, audio.size() - at);
      diarizer.addAudio(std::span<const float>(audio).subspan(at, count), 16000.0);
      diarizer.process();
    }
    // Finalization flushes the frames still owed and the chunks with short right context, so every
    // model frame of the session ends up finalized.
    diarizer.finalizeSession();
    return diarizer.timeline().finalizedPredictions();
  }

 private:
  modelruntime::TestFolder folder_;
  int networks_ = 0;
};

TEST_F(SortformerDiarizerTest, FramesFollowTheAudioWhateverThePieceSize) {
  // 9.3 s has noise at 0–2 s, 4–6 s and 8–9.3 s, so speaker 0 should get three turns.
  const auto audio = speechAndSilence(9.3);
  const auto expected = expectedPredictions(audio);
  auto once = ready();
  // One piece holding the whole signal is the baseline that every other piece size must reproduce.
  const auto whole = run(*once, audio, audio.size());
  expectNear(expected, whole);
  // 148800 samples give 931 mel frames and therefore (931 + 7) / 8 = 117 model frames.
  EXPECT_EQ(static_cast<std::int64_t>(expected.size() / S), once->numFramesProcessed());
  // Speaker 0 follows the noise, speaker 1 the silence: 2 s turns of 25 frames.
  const auto speakers = once->timeline().speakers();
  ASSERT_TRUE(speakers.count(0));
  const auto turns = speakers.at(0)->finalizedSegments();
  // The third turn starts at 8 s, frame 100, and runs to the end of the session.
  ASSERT_EQ(3u, turns.size());
  EXPECT_EQ(0, turns[0].startFrame);
  EXPECT_NEAR(25, turns[0].endFrame, 1);
  EXPECT_NEAR(50, turns[1].startFrame, 1);

  // Every piece size, down to a single sample, must reproduce the whole-signal run exactly,
  // segments included.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{159}, std::size_t{1000},
                                  std::size_t{4099}, std::size_t{17920}}) {
    SCOPED_TRACE(piece);
    auto pieces = ready();
    // EXPECT_EQ rather than expectNear: streamed predictions must match the whole run exactly, not
    // only within tolerance.
    EXPECT_EQ(whole, run(*pieces, audio, piece));
    const auto pieceSpeakers = pieces->timeline().speakers();
    ASSERT_EQ(speakers.size(), pieceSpeakers.size());
    for (const auto& [slot, speaker] : speakers)
      EXPECT_EQ(speaker->finalizedSegments(), pieceSpeakers.at(slot)->finalizedSegments());
  }
}

TEST_F(SortformerDiarizerTest, NoUpdateBeforeTheFirstWholeChunk) {
  auto diarizer = ready();
  const auto audio = speechAndSilence(2.0);
  // 103 mel frames; the first chunk needs 104.
  const std::size_t first = 200 + 102 * 160;
  diarizer->addAudio(std::span<const float>(audio).first(first), std::nullopt);
  EXPECT_FALSE(diarizer->process());
  EXPECT_EQ(0, diarizer->timeline().numFrames());
  // 160 more samples complete mel frame 104, and with it the first chunk.
  diarizer->addAudio(std::span<const float>(audio).subspan(first, 160), std::nullopt);
  const auto update = diarizer->process();
  ASSERT_TRUE(update);
  // The first chunk finalizes its 6 core frames and reports its 7 right-context frames as
  // tentative.
  EXPECT_EQ(6, update->chunkResult.finalizedFrameCount);
  EXPECT_EQ(7, update->chunkResult.tentativeFrameCount);
  EXPECT_EQ(0, update->chunkResult.startFrame);
  EXPECT_EQ(6, diarizer->numFramesProcessed());
  const auto second =
      diarizer->process(std::span<const float>(audio).subspan(first + 160, 48 * 160), 16000.0);
  ASSERT_TRUE(second);
  // The second update starts right after the first chunk's six core frames.
  EXPECT_EQ(6, second->chunkResult.startFrame);
}

TEST_F(SortformerDiarizerTest, AShortSessionYieldsItsFramesAtFinalization) {
  auto diarizer = ready();
  // 0.5 s is 8000 samples, well under the 16680 samples (104 mel frames) the first whole chunk
  // needs, so nothing is produced before finalization.
  const auto audio = speechAndSilence(0.5);
  diarizer->addAudio(audio, 16000.0);
  EXPECT_FALSE(diarizer->process());
  const auto update = diarizer->finalizeSession();
  ASSERT_TRUE(update);
  EXPECT_EQ(7, update->chunkResult.finalizedFrameCount);  // 51 mel frames
  // With the input finished there is no later audio to wait for, so no frame is left tentative.
  EXPECT_EQ(0, update->chunkResult.tentativeFrameCount);
  expectNear(expectedPredictions(audio), diarizer->timeline().finalizedPredictions());
  EXPECT_EQ(7, diarizer->numFramesProcessed());
  // Speaker 0 speaks to the end: its turn is closed by the timeline's finalization.
  const auto speakers = diarizer->timeline().speakers();
  ASSERT_TRUE(speakers.count(0));
  for (const auto& [slot, speaker] : speakers)
    EXPECT_TRUE(speaker->tentativeSegments().empty());
  const auto turns = speakers.at(0)->finalizedSegments();
  ASSERT_EQ(1u, turns.size());
  EXPECT_EQ(0, turns[0].startFrame);
  // An end of 7 for a session of 7 frames: endFrame is one past the turn's last frame.
  EXPECT_EQ(7, turns[0].endFrame);
}

TEST_F(SortformerDiarizerTest, FinalizationIsOnceAndLaterAudioIsIgnoredWithOneWarning) {
  auto diarizer = ready();
  const auto audio = speechAndSilence(3.0);
  diarizer->addAudio(audio, 16000.0);
  diarizer->process();
  // The first finalization succeeds, and its results are the reference for everything checked
  // below.
  ASSERT_TRUE(diarizer->finalizeSession());
  const auto frames = diarizer->numFramesProcessed();
  const auto predictions = diarizer->timeline().finalizedPredictions();

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(diarizer->finalizeSession());
  // Two later additions must still produce only one warning.
  diarizer->addAudio(audio, 16000.0);
  diarizer->addAudio(audio, 16000.0);
  EXPECT_FALSE(diarizer->process());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "[WARN] [VoxtrelAudio.SortformerDiarizerPipeline] Audio added after finalizeSession is "
      "ignored; call reset() to start a new session";
  EXPECT_NE(std::string::npos, errors.find(warning)) << errors;
  // find and rfind give the same position only when the warning occurs exactly once.
  EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << "warned more than once";
  EXPECT_EQ(frames, diarizer->numFramesProcessed());
  EXPECT_EQ(predictions, diarizer->timeline().finalizedPredictions());

  // A reset starts a new session that gives the same frames again.
  diarizer->reset();
  // reset clears the frame count and the timeline before the next session starts.
  EXPECT_EQ(0, diarizer->numFramesProcessed());
  EXPECT_EQ(0, diarizer->timeline().numFrames());
  // Feeding the same audio again in 0.5 s pieces must rebuild identical predictions.
  EXPECT_EQ(predictions, run(*diarizer, audio, 8000));
}

TEST_F(SortformerDiarizerTest, OutputNameFormsAndFloat16EmbeddingsGiveTheSameFrames) {
  const auto config = SortformerConfig::balancedV2_1();
  // Long enough for the FIFO to spill into the cache and the cache to be compressed.
  const auto audio = speechAndSilence(32.0);
  const auto expected = expectedPredictions(audio);
  // Each case changes one thing about the generated network: outputs named with or without the
  // _out suffix, or float16 chunk embeddings.
  struct Case {
    const char* name;
    bool suffix;
    bool float16;
  };
  for (const Case c : {Case{"suffixed", true, false}, Case{"plain", false, false},
                       Case{"float16 embeddings", true, true}}) {
    SCOPED_TRACE(c.name);
    auto options = SortformerTestNetworkOptions::matching(config);
    options.outputSuffix = c.suffix;
    options.float16Embeddings = c.float16;
    SortformerDiarizer diarizer(config);
    diarizer.initialize(models(options));
    // All three cases share one expectation, because SortformerModels accepts either output name
    // and widens float16 embeddings to float.
    expectNear(expected, run(diarizer, audio, 16000));
  }
}

TEST_F(SortformerDiarizerTest, MetadataIsCheckedOnlyWhenPresent) {
  const auto config = SortformerConfig::balancedV2_1();
  // The diarizer side of the message is balancedV2_1's (6, 1, 7, 188, 188); the model side comes
  // from the mismatched metadata below.
  const std::string mismatch =
      "[ERROR] [VoxtrelAudio.SortformerDiarizerPipeline] Sortformer config mismatch — diarizer "
      "config does not match the loaded model. This produces incorrect and much slower "
      "diarization. diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=188, "
      "spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, "
      "spkcacheLen=188). Create the diarizer with the configuration of the model's variant.";
  struct Case {
    const char* name;
    std::optional<SortformerModels::EmbeddedConfig> metadata;
    bool logged;
  };
  // EmbeddedConfig fields are in the order chunkLen, leftCtx, rightCtx, fifoLen, spkcacheLen; the
  // mismatched case differs only in fifoLen, at 40.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"matching", SortformerModels::EmbeddedConfig{6, 1, 7, 188, 188}, false},
      {"mismatched", SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = SortformerTestNetworkOptions::matching(config);
    options.metadata = c.metadata;
    auto loaded = models(options);
    // embeddedConfig reads back exactly the metadata that was written, or nothing when it was
    // absent.
    EXPECT_EQ(c.metadata, loaded.embeddedConfig());
    SortformerDiarizer diarizer(config);
    ::testing::internal::CaptureStderr();
    diarizer.initialize(std::move(loaded));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Only the mismatched case logs the error.
    EXPECT_EQ(c.logged, errors.find(mismatch) != std::string::npos) << errors;
    // A mismatch is reported but not fatal: the diarizer stays available and still produces
    // frames.
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_FALSE(run(diarizer, speechAndSilence(1.5), 16000).empty());
  }
}

TEST_F(SortformerDiarizerTest, WithoutModelsNothingRuns) {
  SortformerDiarizer diarizer(SortformerConfig::balancedV2_1());
  EXPECT_FALSE(diarizer.isAvailable());
  // Target rate, frame rate and speaker count are answered before any model is loaded; 12.5 Hz
  // means 80 ms model frames.
  EXPECT_EQ(16000, diarizer.targetSampleRate());
  EXPECT_DOUBLE_EQ(12.5, *diarizer.modelFrameHz());
  EXPECT_EQ(4, diarizer.numSpeakers());
  // Returns the SortformerErrorCase that a call throws, or an empty optional when it throws none.
  const auto code = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const SortformerError& error) {
      return std::optional(error.code());
    }
    return std::optional<SortformerErrorCase>();
  };
  EXPECT_EQ(SortformerErrorCase::notInitialized, code([&] { diarizer.process(); }));
  EXPECT_EQ(SortformerErrorCase::notInitialized, code([&] { diarizer.finalizeSession(); }));
  // A sample rate of 0.0 is rejected as invalid audio even before any model exists.
  EXPECT_EQ(SortformerErrorCase::invalidAudioData,
            code([&] { diarizer.addAudio(std::vector<float>(10), 0.0); }));

  auto withModels = ready();
  withModels->addAudio(speechAndSilence(2.0), 16000.0);
  ASSERT_TRUE(withModels->process());
  // After cleanup the diarizer is unavailable and its timeline empty; process then fails as
  // uninitialized, while enrollSpeaker reports invalidState.
  withModels->cleanup();
  EXPECT_FALSE(withModels->isAvailable());
  EXPECT_EQ(0, withModels->timeline().numFrames());
  EXPECT_EQ(SortformerErrorCase::notInitialized, code([&] { withModels->process(); }));
  EXPECT_EQ(SortformerErrorCase::invalidState,
            code([&] { withModels->enrollSpeaker(std::vector<float>(10), 16000.0, "A", false); }));
}

TEST_F(SortformerDiarizerTest, AudioAtAnotherRateIsConvertedFirst) {
  const auto audio16k = speechAndSilence(4.0);
  std::vector<float> audio8k;
  // Plain decimation keeps every second sample, halving the rate without any filtering.
  for (std::size_t i = 0; i < audio16k.size(); i += 2)
    audio8k.push_back(audio16k[i]);
  auto diarizer = ready();
  diarizer->addAudio(audio8k, 8000.0);
  // finalizeSession alone must produce all the frames, with no process call before it.
  diarizer->finalizeSession();
  // About the same number of 80 ms frames as the 16 kHz audio gives.
  EXPECT_NEAR(static_cast<double>(expectedPredictions(audio16k).size() / S),
              static_cast<double>(diarizer->numFramesProcessed()), 1.0);
}

TEST_F(SortformerDiarizerTest, ProcessCompleteDiarizesAWholeRecording) {
  const auto audio = speechAndSilence(12.0);
  auto diarizer = ready();
  std::vector<int> processed;
  // Progress is reported as samples done out of the total, together with a chunk count that must
  // be positive.
  auto& timeline = diarizer->processComplete(audio, 16000.0, std::nullopt, true,
                                             [&](int done, int total, int chunks) {
                                               EXPECT_EQ(static_cast<int>(audio.size()), total);
                                               EXPECT_GT(chunks, 0);
                                               processed.push_back(done);
                                             });
  // Two reports for 192000 samples: one at 160000 (10 s), then one at the end.
  EXPECT_EQ((std::vector<int>{160000, 192000}), processed);
  expectNear(expectedPredictions(audio), timeline.finalizedPredictions());
}

TEST_F(SortformerDiarizerTest, ChunksBeforeAFailureStayInTheTimeline) {
  // FIFO 12: the third chunk sees 12 FIFO and 14 chunk frames, one more than the network gives.
  const auto config =
      SortformerConfig::make(SortformerConfig::Variant::balancedV2_1,
                             SortformerConfig::ModelPrecision::fp16, 6, 1, 7, 12, 16, 6);
  auto options = SortformerTestNetworkOptions::matching(config);
  // The network leaves 16 + 12 + 14 − 17 = 25 prediction frames: enough for the first chunk's 13
  // and the second's 6 + 14 = 20, but one short of the third's 12 + 14 = 26.
  options.missingPredictionFrames = 16 + 12 + 14 - 25;
  SortformerDiarizer diarizer(config);
  diarizer.initialize(models(options));
  const auto audio = speechAndSilence(2.2);  // 219 mel frames: three chunks
  diarizer.addAudio(audio, 16000.0);
  try {
    diarizer.process();
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    // The shortfall surfaces as insufficientPredsLength, not as a generic inference failure.
    EXPECT_EQ(SortformerErrorCase::insufficientPredsLength, error.code());
  }
  // The two chunks that succeeded stay committed: 2 × 6 finalized frames.
  EXPECT_EQ(12, diarizer.numFramesProcessed());
  auto expected = expectedPredictions(audio);
  // Only the first 12 model frames of the reference apply.
  expected.resize(12 * S);
  expectNear(expected, diarizer.timeline().finalizedPredictions());
}

TEST_F(SortformerDiarizerTest, TheTimelineCanBeReadWhileTheEngineProcesses) {
  auto diarizer = ready();
  const auto audio = speechAndSilence(10.0);
  std::atomic<bool> done = false;
  std::vector<std::int64_t> seen;
  // The reader polls frame counts and walks every speaker's finalized segments while the main
  // thread feeds 0.1 s pieces.
  std::thread reader([&] {
    while (!done) {
      const auto frames = diarizer->numFramesProcessed();
      for (const auto& [slot, speaker] : diarizer->timeline().speakers())
        speaker->finalizedSegments();
      // seen is written only by the reader thread; the main thread reads it only after join.
      seen.push_back(frames);
    }
  });
  const auto predictions = run(*diarizer, audio, 1600);
  done = true;
  reader.join();
  expectNear(expectedPredictions(audio), predictions);
  // Frame counts read concurrently must never go backwards.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace voxtrel::testing
