/*
 * Builds, copies and checks the offline diarizer configuration, and derives the window and step
 * lengths in samples from it. make spreads its flat argument list over the nested option groups,
 * the withSpeakers variants return changed copies, and validate throws on the first rule that
 * fails. The sample counts convert seconds through a guarded truncation, so huge or non-finite
 * values throw instead of overflowing.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <cmath>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"

namespace voxtrel {

namespace {

// Comparisons below are written so that NaN fails every rule.
[[noreturn]] void rejectConfiguration(const std::string& text) {
  throw OfflineDiarizationError(OfflineDiarizationErrorCase::invalidConfiguration, {text});
}

[[noreturn]] void rejectBatchSize(const std::string& text) {
  throw OfflineDiarizationError(OfflineDiarizationErrorCase::invalidBatchSize, {text});
}

// Truncates toward zero, so 159999.9 gives 159999; the error names the quantity and prints the
// value.
std::int64_t truncatedSamples(double value, const char* what) {
  // 2^63 itself is not representable, so the bound is exclusive.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 is representable, so the lower bound includes it.
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) {
    rejectConfiguration(std::string(what) + " is not representable as an integer, got " +
                        shortestText(value));
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::make(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, int sampleRate,
    double segmentationStepRatio, int embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, int maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath) {
  OfflineDiarizerConfig config;
  // The braced lists fill each group in its member order, so the arguments must stay in the order
  // those structs declare their fields.
  config.segmentation = {windowDuration,
                         sampleRate,
                         segmentationMinDurationOn,
                         segmentationMinDurationOff,
                         segmentationStepRatio,
                         speechOnsetThreshold,
                         speechOffsetThreshold};
  config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration,
                      embeddingSkipStrategy};
  config.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt, true};
  config.vbx = {maxVBxIterations, convergenceTolerance};
  config.postProcessing = {minGapDuration, exclusiveSegments};
  // Re-embedding of zero-vote regions is off and chunk embeddings stay unexposed, whatever the
  // arguments.
  config.zeroVoteReembed = ZeroVoteReembed::disabled();
  config.exportOptions = {std::move(embeddingExportPath)};
  config.exposeChunkEmbeddings = false;
  return config;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min,
                                                          std::optional<int> max) const {
  // Setting a range clears an exact count, and the other overload does the reverse, so these
  // helpers leave only one form of speaker constraint set.
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  copy.clustering.numSpeakers = exactly;
  return copy;
}

// The rules run in this order and the first failure throws; only the two batch-size rules use
// invalidBatchSize, and every other rule uses invalidConfiguration.
void OfflineDiarizerConfig::validate() const {
  const double threshold = clustering.threshold;
  if (!(threshold > 0.0 && threshold <= 2.0)) {
    rejectConfiguration("clustering.threshold must be within (0, 2], got " +
                        shortestText(threshold));
  }
  if (!(clustering.warmStartFa > 0.0 && clustering.warmStartFb > 0.0)) {
    rejectConfiguration(
        "clustering warm-start Fa/Fb must be positive (Fa=" + shortestText(clustering.warmStartFa) +
        ", Fb=" + shortestText(clustering.warmStartFb) + ")");
  }
  if (!(segmentation.windowDurationSeconds > 0.0)) {
    rejectConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                        shortestText(segmentation.windowDurationSeconds));
  }
  if (segmentation.sampleRate < 1) {
    rejectConfiguration("sampleRate must be positive");
  }
  if (!(segmentation.stepRatio > 0.0 && segmentation.stepRatio <= 1.0)) {
    rejectConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                        shortestText(segmentation.stepRatio));
  }
  if (embedding.batchSize < 1) {
    rejectBatchSize("embeddingBatchSize must be > 0");
  }
  if (embedding.batchSize > 32) {
    rejectBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (vbx.maxIterations < 1) {
    rejectConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0.0)) {
    rejectConfiguration("convergenceTolerance must be positive");
  }
  if (!(embedding.minSegmentDurationSeconds >= 0.0)) {
    rejectConfiguration("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0.0)) {
    rejectConfiguration("minGapDuration must be >= 0");
  }
  if (!(zeroVoteReembed.minDurationSeconds >= 0.0)) {
    rejectConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                        shortestText(zeroVoteReembed.minDurationSeconds));
  }
  if (!(segmentation.minDurationOn >= 0.0)) {
    rejectConfiguration("segmentation.minDurationOn must be >= 0");
  }
  if (!(segmentation.minDurationOff >= 0.0)) {
    rejectConfiguration("segmentation.minDurationOff must be >= 0");
  }
  const float onset = segmentation.speechOnsetThreshold;
  // The onset is checked first because it bounds the offset rule: with onset 0.5, an offset of 0.6
  // fails and an offset of 0.5 passes.
  if (!(onset >= 0.0f && onset <= 1.0f)) {
    rejectConfiguration("speechOnsetThreshold must be within [0, 1], got " + shortestText(onset));
  }
  const float offset = segmentation.speechOffsetThreshold;
  if (!(offset >= 0.0f && offset <= onset)) {
    rejectConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                        shortestText(offset));
  }
}

// For example, a 10 s window at 16000 Hz gives 160000 samples, and a fractional product is
// truncated, so 0.99999 s gives 15999.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return truncatedSamples(segmentation.windowDurationSeconds * segmentation.sampleRate,
                          "samplesPerWindow");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const std::int64_t window = samplesPerWindow();
  // The step comes from the truncated window, not from the seconds: with stepRatio 0.1 and a
  // 160000-sample window, the step is 16000.
  const std::int64_t step =
      truncatedSamples(segmentation.stepRatio * static_cast<double>(window), "samplesPerStep");
  // Any step below 2, including 0 or a negative result, becomes 1, so the windows always advance;
  // for example, a window of 5 with ratio 0.1 truncates to 0 and returns 1.
  return step < 2 ? 1 : step;
}

}  // namespace voxtrel
