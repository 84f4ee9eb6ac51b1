/*
 * Exercises `LSEENDDiarizer` against a small generated test network, once for each test metadata
 * set. One half-column of checks covers streaming behaviour: the start-up frames are dropped, the
 * recurrent state carries across calls, and chunking and resampling do not change the output.
 * Other tests cover session control (`reset`, `cleanup`, re-`initialize`, finalization), timeline
 * configuration, and `processComplete` progress. A final test checks that readers on another
 * thread see consistent values. Most tests compare the engine's finalized predictions against
 * another run on the same audio.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"
#include "VoxtrelAudio/Shared/SoxrResampler.h"

namespace voxtrel::testing {
namespace {

// Column c of every frame of a prediction array.
std::vector<float> column(const std::vector<float>& predictions, int speakers, int c) {
  // Predictions are frame-major, with `speakers` values per frame. For speakers 8 and c 0, this
  // picks indices 0, 8, 16, and so on.
  std::vector<float> values;
  for (std::size_t i = static_cast<std::size_t>(c); i < predictions.size();
       i += static_cast<std::size_t>(speakers)) {
    values.push_back(predictions[i]);
  }
  return values;
}

void expectLSEENDError(LSEENDErrorCase expected, const std::function<void()>& action,
                       const std::string& what) {
  // Only `LSEENDError` is caught. Any other exception escapes and fails the test as an error.
  try {
    action();
    ADD_FAILURE() << what << " did not throw";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(expected, error.code()) << what;
  }
}

class LSEENDDiarizerTest : public ::testing::TestWithParam<LSEENDMetadata> {
 protected:
  // Members are built in declaration order, so `scratch` and `metadata` exist before the network
  // is written. The audio is two seconds at the model's own rate.
  LSEENDDiarizerTest()
      : metadata(GetParam()),
        model(loadLSEENDTestNetwork(scratch / "lseend.mlmodelc", metadata)),
        audio(lseendTestAudio(static_cast<std::size_t>(metadata.sampleRate) * 2,
                              metadata.sampleRate)) {}

  std::vector<float> predictionsFor(const std::vector<std::span<const float>>& pieces,
                                    std::optional<double> rate = std::nullopt) {
    // A fresh engine per call over the shared model. Finalizing makes the flushed tail part of the
    // result, so runs can be compared whole.
    LSEENDDiarizer diarizer(model);
    for (const auto piece : pieces) {
      diarizer.process(piece, rate);
    }
    diarizer.finalizeSession();
    return diarizer.timeline().finalizedPredictions();
  }

  int speakers() const { return metadata.maxSpeakers; }

  mervane::testing::ScratchFolder scratch;
  LSEENDMetadata metadata;
  std::shared_ptr<LSEENDModel> model;
  std::vector<float> audio;
};

// The test network's first column is the model frame index, which it takes from its state:
// consecutive indices from convDelay on show both the dropped start-up frames and the state
// carried from each prediction to the next, across process calls.
TEST_P(LSEENDDiarizerTest, TheStartUpDelayNeverReachesTheTimelineAndTheStateCarries) {
  LSEENDDiarizer diarizer(model);
  // One chunk's worth of model-rate samples per call, so most calls finish exactly one chunk.
  const std::size_t piece = static_cast<std::size_t>(metadata.chunkSamples());
  int updates = 0;
  for (std::size_t offset = 0; offset < audio.size(); offset += piece) {
    const auto update = diarizer.process(
        std::span(audio).subspan(offset, std::min(piece, audio.size() - offset)), std::nullopt);
    updates += update.has_value();
    // After each update, the flat prediction array must hold exactly `speakers` values per
    // finalized frame.
    if (update) {
      EXPECT_EQ(diarizer.timeline().numFinalizedFrames() * speakers(),
                static_cast<std::int64_t>(diarizer.timeline().finalizedPredictions().size()));
    }
  }
  EXPECT_GT(updates, 5);
  diarizer.finalizeSession();

  const auto predictions = diarizer.timeline().finalizedPredictions();
  const auto frameIndex = column(predictions, speakers(), 0);
  // Lower bound of one output frame per `subsampling × hopLength` input samples.
  ASSERT_GE(frameIndex.size(),
            audio.size() / static_cast<std::size_t>(metadata.subsampling * metadata.hopLength));
  for (std::size_t i = 0; i < frameIndex.size(); ++i) {
    // Frame i must carry index convDelay + i. A gap would mean a lost or repeated chunk, and an
    // offset would mean start-up frames leaked through.
    ASSERT_EQ(static_cast<float>(metadata.convDelay + static_cast<int>(i)), frameIndex[i]) << i;
  }
  const auto mask = column(predictions, speakers(), 2);
  EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](float v) { return v == 1.0f; }));
  // The engine's frame count is the timeline's finalized count.
  EXPECT_EQ(static_cast<std::int64_t>(frameIndex.size()), diarizer.numFramesProcessed());
}

TEST_P(LSEENDDiarizerTest, AStreamShorterThanAChunkWaitsForFinalization) {
  LSEENDDiarizer diarizer(model);
  // One sample short of a chunk, so the provider cannot emit anything before the flush.
  const auto shortStream =
      std::span(audio).first(static_cast<std::size_t>(metadata.chunkSamples()) - 1);
  EXPECT_FALSE(diarizer.process(shortStream, std::nullopt).has_value());
  EXPECT_EQ(0, diarizer.timeline().numFrames());

  const auto update = diarizer.finalizeSession();
  ASSERT_TRUE(update.has_value());
  EXPECT_GT(diarizer.timeline().numFinalizedFrames(), 0);
  // Every segment of the last update ends up in the speakers' finalized lists.
  const auto speakerMap = diarizer.timeline().speakers();
  int segments = 0;
  // Segments in both lists are checked, because after `finalize` the tentative ones must also
  // appear among the speakers' finalized segments.
  for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
    for (const auto& segment : *list) {
      const auto finalized = speakerMap.at(segment.speakerIndex)->finalizedSegments();
      EXPECT_TRUE(std::any_of(finalized.begin(), finalized.end(),
                              [&](const auto& s) { return s.id == segment.id; }));
      ++segments;
    }
  }
  EXPECT_GT(segments, 0);
  // A second finalization is a no-op and returns nothing.
  EXPECT_FALSE(diarizer.finalizeSession().has_value());
  // A finalized session ignores further audio.
  const auto frames = diarizer.timeline().numFrames();
  // `addAudio` drops audio while finalized, so even a full recording adds no frames.
  EXPECT_FALSE(diarizer.process(audio, std::nullopt).has_value());
  EXPECT_EQ(frames, diarizer.timeline().numFrames());
}

TEST_P(LSEENDDiarizerTest, PiecesOfAnySizeGiveTheFramesOfOneCall) {
  const auto whole = predictionsFor({audio});
  // A fixed seed keeps the pieces reproducible. Sizes run from 0 to 1.5 chunks, so empty pieces
  // and pieces spanning chunk boundaries both occur.
  std::mt19937 engine(5);
  std::uniform_int_distribution<std::size_t> size(
      0, static_cast<std::size_t>(metadata.chunkSamples()) * 3 / 2);
  std::vector<std::span<const float>> pieces;
  for (std::size_t offset = 0; offset < audio.size();) {
    const std::size_t n = std::min(size(engine), audio.size() - offset);
    pieces.push_back(std::span(audio).subspan(offset, n));
    offset += n;
  }
  EXPECT_GT(pieces.size(), 10u);
  // Exact equality: the split points must not change a single value.
  EXPECT_EQ(whole, predictionsFor(pieces));
}

TEST_P(LSEENDDiarizerTest, AudioAtAnotherRateIsResampledFirst) {
  // The source is at twice the model's rate, so the engine must resample each piece itself.
  const double sourceRate = metadata.sampleRate * 2.0;
  const auto highRate = lseendTestAudio(audio.size() * 2, static_cast<int>(sourceRate));
  const auto expected = predictionsFor({resampleMono(highRate, sourceRate, metadata.sampleRate)});
  // Two halves, so any resampler state must carry across the call boundary to match the one-shot
  // resampling.
  const auto atSourceRate = predictionsFor({std::span(highRate).first(highRate.size() / 2),
                                            std::span(highRate).subspan(highRate.size() / 2)},
                                           sourceRate);
  ASSERT_EQ(expected.size(), atSourceRate.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The tolerance is relative, 1e-3 of the value, with an absolute 1e-3 for values below
    // magnitude 1.
    ASSERT_NEAR(expected[i], atSourceRate[i], 1e-3f * std::max(1.0f, std::abs(expected[i]))) << i;
  }
  // The model's own rate, given or not, needs no conversion.
  EXPECT_EQ(predictionsFor({audio}), predictionsFor({audio}, double(metadata.sampleRate)));
}

// reset() restarts the running mean, the queues, the mask and the state: the same audio gives the
// same frames again, which a continued session does not.
TEST_P(LSEENDDiarizerTest, ResetStartsANewSession) {
  LSEENDDiarizer diarizer(model);
  diarizer.process(audio, std::nullopt);
  const auto first = diarizer.timeline().finalizedPredictions();
  diarizer.process(audio, std::nullopt);
  const auto continued = diarizer.timeline().finalizedPredictions();
  // The second pass must add almost as much as the first. The slack is two chunks of values; for
  // example, 8 speakers × 10 frames gives 160 fewer.
  ASSERT_GT(continued.size(),
            2 * first.size() - 2 * static_cast<std::size_t>(speakers() * metadata.chunkSize));
  // The same audio gives different column-1 values in a continued session, which shows that state
  // from the first pass carried over.
  EXPECT_NE(column(first, speakers(), 1),
            column(std::vector<float>(continued.end() - static_cast<std::ptrdiff_t>(first.size()),
                                      continued.end()),
                   speakers(), 1));
  diarizer.finalizeSession();

  diarizer.reset();
  EXPECT_EQ(0, diarizer.timeline().numFrames());
  EXPECT_TRUE(diarizer.timeline().speakers().empty());
  diarizer.process(audio, std::nullopt);
  // After `reset`, the first pass is reproduced exactly.
  EXPECT_EQ(first, diarizer.timeline().finalizedPredictions());
}

TEST_P(LSEENDDiarizerTest, WithoutAModelOnlyEmptyAudioIsAccepted) {
  LSEENDDiarizer diarizer(model);
  DiarizerTimeline* timeline = &diarizer.timeline();
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(metadata.sampleRate, diarizer.targetSampleRate());
  EXPECT_DOUBLE_EQ(1.0 / metadata.frameDurationSeconds, diarizer.modelFrameHz().value());
  EXPECT_EQ(metadata.maxSpeakers, diarizer.numSpeakers());
  diarizer.process(audio, std::nullopt);

  // After `cleanup` the timeline is emptied, but the same object stays in place (checked at the
  // end).
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_FALSE(diarizer.targetSampleRate().has_value());
  EXPECT_FALSE(diarizer.modelFrameHz().has_value());
  EXPECT_FALSE(diarizer.numSpeakers().has_value());
  EXPECT_EQ(0, diarizer.timeline().numFrames());
  // Empty audio is accepted at any rate without a model, because `addAudio` returns before
  // checking for one.
  diarizer.addAudio({}, std::nullopt);
  diarizer.addAudio({}, 44100.0);
  const auto samples = std::span(audio).first(10);
  expectLSEENDError(
      LSEENDErrorCase::notInitialized, [&] { diarizer.addAudio(samples, std::nullopt); },
      "addAudio");
  expectLSEENDError(
      LSEENDErrorCase::notInitialized, [&] { diarizer.process(); }, "process");
  expectLSEENDError(
      LSEENDErrorCase::notInitialized, [&] { diarizer.finalizeSession(); }, "finalizeSession");
  expectLSEENDError(
      LSEENDErrorCase::notInitialized,
      [&] { diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {}); },
      "processComplete");

  diarizer.initialize(model);
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(timeline, &diarizer.timeline());
  diarizer.process(audio, std::nullopt);
  EXPECT_GT(diarizer.timeline().numFrames(), 0);
}

TEST_P(LSEENDDiarizerTest, TheTimelineTakesTheModelsSlotsAndFrameDuration) {
  // Asks for 9 slots. The engine must replace the slot count and frame duration with the model's,
  // but keep the onset threshold and the padding.
  auto given = DiarizerTimelineConfig::defaultConfig(9, 0.5f);
  given.onsetThreshold = 0.7f;
  given.offsetPadFrames = 2;
  const LSEENDDiarizer configured(model, given);
  EXPECT_EQ(metadata.maxSpeakers, configured.timelineConfig().numSpeakers);
  EXPECT_EQ(metadata.frameDurationSeconds, configured.timelineConfig().frameDurationSeconds);
  EXPECT_EQ(0.7f, configured.timelineConfig().onsetThreshold);
  EXPECT_EQ(2, configured.timelineConfig().offsetPadFrames);

  LSEENDDiarizer plain(model);
  EXPECT_EQ(
      DiarizerTimelineConfig::defaultConfig(metadata.maxSpeakers, metadata.frameDurationSeconds),
      plain.timelineConfig());
  // The timeline stays the engine's: a model of other sizes cannot take it over.
  const auto other = lseendTestMetadataSets();
  // Picks whichever test set differs from this run's, so that the sizes cannot match.
  const auto& otherMetadata = other[0] == metadata ? other[1] : other[0];
  const auto otherModel = loadLSEENDTestNetwork(scratch / "other.mlmodelc", otherMetadata);
  expectLSEENDError(
      LSEENDErrorCase::initializationFailed, [&] { plain.initialize(otherModel); }, "initialize");
  // A refused `initialize` leaves the old model in place.
  EXPECT_TRUE(plain.isAvailable());
}

TEST_P(LSEENDDiarizerTest, ProcessCompleteDiarizesAWholeRecordingWithProgress) {
  LSEENDDiarizer diarizer(model);
  // This partial stream must be discarded, because `processComplete` starts a new session.
  diarizer.process(std::span(audio).first(audio.size() / 3), std::nullopt);
  std::vector<std::array<int, 3>> progress;
  auto& timeline = diarizer.processComplete(audio, std::nullopt, std::nullopt, true,
                                            [&](int processed, int expected, int chunks) {
                                              progress.push_back({processed, expected, chunks});
                                            });
  EXPECT_EQ(&diarizer.timeline(), &timeline);
  EXPECT_EQ(predictionsFor({audio}), timeline.finalizedPredictions());
  ASSERT_FALSE(progress.empty());
  const int total = static_cast<int>(audio.size());
  EXPECT_EQ(total, progress.back()[0]);
  EXPECT_EQ(total, progress.back()[1]);
  // Sample counts strictly rise and chunk counts never fall between callbacks.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1][0], progress[i][0]);
    EXPECT_LE(progress[i - 1][2], progress[i][2]);
  }
  EXPECT_GT(progress.back()[2], 0);
  expectLSEENDError(
      LSEENDErrorCase::inferenceFailed,
      [&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ada", false); }, "enrollSpeaker");
}

// Readers may query the engine and its timeline from another thread while it processes.
TEST_P(LSEENDDiarizerTest, ReadersOnAnotherThreadSeeAConsistentTimeline) {
  LSEENDDiarizer diarizer(model);
  std::atomic<bool> done = false;
  // Polls while the main thread processes. Each read takes the engine's lock, so counts must be
  // monotonic and prediction arrays whole frames.
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done) {
      const auto frames = diarizer.numFramesProcessed();
      EXPECT_GE(frames, last);
      last = frames;
      const auto predictions = diarizer.timeline().finalizedPredictions();
      EXPECT_EQ(0u, predictions.size() % static_cast<std::size_t>(speakers()));
      for (const auto& [slot, speaker] : diarizer.timeline().speakers()) {
        EXPECT_EQ(slot, speaker->index());
      }
      EXPECT_TRUE(diarizer.isAvailable());
    }
  });
  const std::size_t piece = static_cast<std::size_t>(metadata.chunkSamples());
  for (std::size_t offset = 0; offset < audio.size(); offset += piece) {
    diarizer.process(std::span(audio).subspan(offset, std::min(piece, audio.size() - offset)),
                     std::nullopt);
  }
  diarizer.finalizeSession();
  done = true;
  reader.join();
  EXPECT_GT(diarizer.numFramesProcessed(), 0);
}

// Runs every test once for each set returned by `lseendTestMetadataSets`; the test at 708 needs at
// least two sets.
INSTANTIATE_TEST_SUITE_P(TwoStepSizes, LSEENDDiarizerTest,
                         ::testing::ValuesIn(lseendTestMetadataSets()));

}  // namespace
}  // namespace voxtrel::testing
