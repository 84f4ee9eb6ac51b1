/*
 * Runs the processor against generated test networks whose class for each frame follows the
 * frame's mean absolute amplitude. steppedAudio builds recordings whose level changes every 20000
 * samples. expectedClass predicts each frame's class, and expectDecoded checks every window,
 * frame, log-probability and weight against it. RecordingSource logs each read so the tests can
 * verify that overlapping windows are shifted instead of reread.
 */
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"

namespace voxtrel {
namespace {

using testing::kAmplitudeStep;
using testing::OfflineTestNetworkShape;

constexpr std::int64_t kWindow = 160000;
constexpr std::int64_t kStep = 32000;
constexpr std::int64_t kFrames = 589;
// Integer division gives 271 samples per frame; 589 frames cover 159619 of the 160000 samples.
constexpr std::int64_t kHop = kWindow / kFrames;

// A recording in memory that remembers every read.
class RecordingSource final : public AudioSampleSource {
 public:
  explicit RecordingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  std::int64_t copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const override {
    // Each read is recorded before copying; the list is mutable because copySamples is const.
    reads.emplace_back(offset, count);
    return copyRange(samples_.data(), sampleCount(), destination, offset, count);
  }
  const std::vector<float>& samples() const { return samples_; }
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads;

 private:
  std::vector<float> samples_;
};

// Samples at amplitude (region mod classes) × 0.1, regions of `regionLength` samples, so windows
// see every class.
std::vector<float> steppedAudio(std::int64_t count, std::int64_t regionLength, int classes) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  // With regionLength 20000 and 7 classes, samples 0 to 139999 step through levels 0 to 6, and
  // samples 140000 to 159999 are back at level 0.
  for (std::int64_t i = 0; i < count; ++i) {
    samples[static_cast<std::size_t>(i)] =
        static_cast<float>((i / regionLength) % classes) * kAmplitudeStep;
  }
  return samples;
}

// The class the test network gives frame `frame` of the window at `start`.
int expectedClass(const std::vector<float>& samples, std::int64_t start, std::int64_t frame,
                  int classes) {
  double level = 0.0;
  // Samples past the end count as zero, matching the processor's zero padding of the last windows.
  for (std::int64_t i = start + frame * kHop; i < start + (frame + 1) * kHop; ++i) {
    level += i < static_cast<std::int64_t>(samples.size())
                 ? std::fabs(samples[static_cast<std::size_t>(i)])
                 : 0.0;
  }
  level /= static_cast<double>(kHop) * kAmplitudeStep;
  // The mean level is rounded to the nearest class and clamped to the class range. A frame that
  // straddles two regions gets an in-between level.
  return static_cast<int>(std::clamp(std::floor(level + 0.5), 0.0, classes - 1.0));
}

class OfflineSegmentationProcessorTest : public ::testing::Test {
 protected:
  CompiledModel network(const OfflineTestNetworkShape& shape = {}) {
    const auto path = folder.path() / ("Segmentation" + std::to_string(shape.classes));
    testing::writeTestSegmentationNetwork(path, shape);
    return loadCompiledModel(path, ComputeUnits::cpuOnly);
  }

  // Every window's classes and weights match the network's rule for the recording.
  static void expectDecoded(const SegmentationOutput& output, const std::vector<float>& samples,
                            int classes) {
    const auto& powerset = OfflineSegmentationProcessor::powerset();
    for (int k = 0; k < output.numChunks; ++k) {
      const std::int64_t start = k * kStep;
      // Assumes the default config's 32000-sample hop at 16000 Hz.
      EXPECT_DOUBLE_EQ(static_cast<double>(start) / 16000.0, output.chunkOffsets[k]);
      for (std::int64_t f = 0; f < kFrames; ++f) {
        const int expected = expectedClass(samples, start, f, classes);
        const auto& logProbs = output.logProbs[k][static_cast<std::size_t>(f)];
        // max_element returns the first of equal values, matching winningClass for ties.
        const auto best = std::max_element(logProbs.begin(), logProbs.end()) - logProbs.begin();
        ASSERT_EQ(expected, best) << "window " << k << " frame " << f;
        double total = 0.0;
        for (const float value : logProbs) {
          total += std::exp(value);
        }
        ASSERT_NEAR(1.0, total, 1e-5);
        std::vector<float> weights(3, 0.0f);
        // Mirrors the processor's clamp of classes beyond the table to the all-speakers entry.
        for (const int speaker : powerset[static_cast<std::size_t>(std::min(expected, 7))]) {
          weights[static_cast<std::size_t>(speaker)] = 1.0f;
        }
        ASSERT_EQ(weights, output.speakerWeights[k][static_cast<std::size_t>(f)])
            << "window " << k << " frame " << f;
      }
    }
  }

  modelruntime::TestFolder folder;
  OfflineDiarizerConfig config;
  OfflineSegmentationProcessor processor;
};

TEST_F(OfflineSegmentationProcessorTest, WindowsCoverTheRecordingAtEveryHop) {
  struct Case {
    std::int64_t samples;
    std::vector<double> offsets;
  };
  const auto model = network();
  for (const Case& c :
       {Case{1, {0.0}}, Case{kWindow, {0.0, 2.0, 4.0, 6.0, 8.0}}, Case{kStep + 1, {0.0, 2.0}}}) {
    SCOPED_TRACE(c.samples);
    const auto samples = steppedAudio(c.samples, 20000, 7);
    const RecordingSource source(samples);
    const auto output = processor.process(source, *model, config);
    EXPECT_EQ(c.offsets, output.chunkOffsets);
    EXPECT_EQ(static_cast<int>(c.offsets.size()), output.numChunks);
    EXPECT_EQ(kFrames, output.numFrames);
    EXPECT_EQ(3, output.numSpeakers);
    EXPECT_DOUBLE_EQ(10.0 / 589.0, output.frameDuration);
    expectDecoded(output, samples, 7);
  }
}

TEST_F(OfflineSegmentationProcessorTest, ThirtyThreeWindowsCarryTheScratchWindowAcrossBatches) {
  // 33 windows: a batch of 32 (the network takes no more) and a batch of 1. The last four
  // windows add no new samples: the 33rd is built only by shifting the previous batch's last one.
  const std::int64_t total = 32 * kStep + 20000;
  const auto samples = steppedAudio(total, 20000, 7);
  const RecordingSource source(samples);
  const auto output = processor.process(source, *network(), config);
  ASSERT_EQ(33, output.numChunks);
  expectDecoded(output, samples, 7);
  // One full read, then only the new fifth of each window while it lies inside the recording.
  ASSERT_FALSE(source.reads.empty());
  EXPECT_EQ((std::pair<std::int64_t, std::int64_t>{0, kWindow}), source.reads.front());
  // 1 full read plus shifted windows 1 to 28. Window 28 reads from 1024000 and gets 20000 samples,
  // and windows 29 to 32 would start reading at 1056000 or later, past the end.
  ASSERT_EQ(29u, source.reads.size());
  for (std::size_t k = 1; k < source.reads.size(); ++k) {
    // Window k reads from its start k × 32000 plus the 128000 overlapping samples.
    const std::int64_t readStart = static_cast<std::int64_t>(k + 4) * kStep;
    EXPECT_EQ(readStart, source.reads[k].first);
    EXPECT_EQ(std::min(kStep, total - readStart), source.reads[k].second);
  }
}

TEST_F(OfflineSegmentationProcessorTest, ExtraClassesAreLoggedAndTreatedAsAllSpeakers) {
  // Class 8 (amplitude 0.8, samples 160000 to 180000) lies beyond the powerset table.
  const auto samples = steppedAudio(2 * kWindow, 20000, 9);
  const RecordingSource source(samples);
  const auto model = network({.classes = 9});
  ::testing::internal::CaptureStderr();
  const auto output = processor.process(source, *model, config);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            logged.find("[ERROR] [VoxtrelAudio.OfflineSegmentation] Segmentation model returned 9 "
                        "classes but only 8 powerset entries available"))
      << logged;
  expectDecoded(output, samples, 9);
  int classEight = 0;
  for (std::int64_t f = 0; f < kFrames; ++f) {
    // The window starting at 128000 spans samples 160000 to 179999, so it has class-8 frames and
    // exercises the clamp.
    classEight += expectedClass(samples, 4 * kStep, f, 9) == 8 ? 1 : 0;
  }
  EXPECT_GT(classEight, 0);
}

TEST_F(OfflineSegmentationProcessorTest, AHandlerThatStopsGetsNoMoreWindowsButTheOutputIsWhole) {
  const auto samples = steppedAudio(9 * kStep, 20000, 7);
  const RecordingSource source(samples);
  std::vector<int> seen;
  // The handler returns stop on its third call.
  const auto output = processor.process(source, *network(), config, [&](const auto& chunk) {
    seen.push_back(chunk.chunkIndex);
    EXPECT_DOUBLE_EQ(2.0 * chunk.chunkIndex, chunk.chunkOffsetSeconds);
    EXPECT_EQ(static_cast<std::size_t>(kFrames), chunk.speakerWeights.size());
    return seen.size() == 3 ? SegmentationChunkContinuation::stop
                            : SegmentationChunkContinuation::proceed;
  });
  EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
  // 9 × 32000 samples give 9 windows, all decoded even though the handler stopped.
  EXPECT_EQ(9, output.numChunks);
}

TEST_F(OfflineSegmentationProcessorTest, Failures) {
  const auto model = network();
  const RecordingSource empty({});
  try {
    processor.process(empty, *model, config);
    FAIL() << "an empty recording was segmented";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ("No speech detected in audio", error.what());
  }

  // An output of rank 4.
  modelruntime::ModelFolderWriter w;
  // The model only adds a leading axis, so its output has rank 4 and fails the shape check.
  w.input("audio", "fp32", {1, 1, kWindow});
  w.constantInts("axes", "int32", {1}, {0});
  w.op("expand_dims", {{"segments", "fp32", {1, 1, 1, kWindow}}},
       {{"x", "audio"}, {"axes", "axes"}});
  w.output("segments");
  w.write(folder.file("rank4"));
  const auto rank4 = loadCompiledModel(folder.path() / "rank4", ComputeUnits::cpuOnly);
  const RecordingSource source(std::vector<float>(100, 0.1f));
  int windows = 0;
  try {
    processor.process(source, *rank4, config, [&](const auto&) {
      ++windows;
      return SegmentationChunkContinuation::proceed;
    });
    FAIL() << "a rank-4 output was decoded";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ("Processing failed: Unexpected segmentation output shape [1, 1, 1, 160000]",
                 error.what());
  }
  // The shape check runs before any window is decoded, so the handler is never called.
  EXPECT_EQ(0, windows);
}

TEST_F(OfflineSegmentationProcessorTest, CancellationEndsTheRunAfterTheBatch) {
  const auto samples = steppedAudio(40 * kStep, 20000, 7);
  const RecordingSource source(samples);
  std::stop_source stop;
  int windows = 0;
  // The stop is requested on the first window, but it is only checked after the batch, so all 32
  // windows of the first batch reach the handler before the throw.
  EXPECT_THROW(processor.process(
                   source, *network(), config,
                   [&](const auto&) {
                     ++windows;
                     stop.request_stop();
                     return SegmentationChunkContinuation::proceed;
                   },
                   stop.get_token()),
               OfflineCancellationError);
  EXPECT_EQ(32, windows);
}

}  // namespace
}  // namespace voxtrel
