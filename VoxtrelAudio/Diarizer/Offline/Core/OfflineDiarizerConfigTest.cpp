/*
 * Tests for OfflineDiarizerConfig: the preset passes validation and derives its window and hop in
 * samples, hop truncation stops at one sample, an unrepresentable window throws instead of
 * crashing, validate reports the exact message of the first rule broken, withSpeakers copies drop
 * the other speaker-count form, and make fills nested fields that the flat accessors read and
 * write. The validation test is table-driven: each case edits a fresh default configuration and
 * then expects either a pass or one exact error text. The tests only read a configuration or edit
 * their own copy, so they do not depend on the order they run in.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {
namespace {

// NaN fails every ordered comparison, so the range and positivity checks below reject it, and the
// messages print it as "nan".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OfflineDiarizerConfigTest, DefaultPassesAndDerivesWindowAndStep) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  // 10 s × 16000 Hz = 160000 samples; the hop below is 0.2 × 160000 = 32000.
  EXPECT_EQ(160000, config.samplesPerWindow());
  EXPECT_EQ(32000, config.samplesPerStep());
  EXPECT_FALSE(config.exposeChunkEmbeddings);
  EXPECT_FALSE(config.zeroVoteReembed.enabled);
  EXPECT_DOUBLE_EQ(0.4, config.zeroVoteReembed.minDurationSeconds);
  EXPECT_EQ(EmbeddingSkipStrategy::Kind::none, config.embedding.skipStrategy.kind);
  EXPECT_FALSE(config.exportOptions.embeddingsPath.has_value());
}

TEST(OfflineDiarizerConfigTest, TinyStepRatioGivesOneSample) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.stepRatio = 0.00001;
  // 0.00001 × 160000 = 1.6, which truncates to 1.
  EXPECT_EQ(1, config.samplesPerStep());
  config.segmentation.stepRatio = 0.0000125;  // exactly 2 samples stay 2
  EXPECT_EQ(2, config.samplesPerStep());
}

TEST(OfflineDiarizerConfigTest, UnrepresentableWindowIsAnErrorNotACrash) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  // Infinity × 16000 cannot become an int64. The hop is derived from the window, so samplesPerStep
  // must throw as well.
  config.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(config.samplesPerWindow(), OfflineDiarizationError);
  EXPECT_THROW(config.samplesPerStep(), OfflineDiarizationError);
}

// One row of the validation table: the name labels failures through SCOPED_TRACE, and change is
// applied to a fresh default configuration.
struct ValidationCase {
  const char* name;
  std::function<void(OfflineDiarizerConfig&)> change;
  // Empty when the configuration must pass.
  std::string description;
};

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstViolatedRule) {
  using C = OfflineDiarizerConfig;
  // Most rows break one rule and compare the full message. The NaN rows show that NaN fails the
  // positivity and ">= 0" checks. The last row shows that the clustering threshold is checked
  // before the batch size.
  const ValidationCase cases[] = {
      {"threshold 2 passes", [](C& c) { c.clustering.threshold = 2.0; }, ""},
      {"threshold 0", [](C& c) { c.clustering.threshold = 0.0; },
       "Invalid configuration: clustering.threshold must be within (0, 2], got 0"},
      {"threshold 2.5", [](C& c) { c.clustering.threshold = 2.5; },
       "Invalid configuration: clustering.threshold must be within (0, 2], got 2.5"},
      {"threshold NaN", [](C& c) { c.clustering.threshold = kNaN; },
       "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
      {"Fb zero", [](C& c) { c.clustering.warmStartFb = 0.0; },
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0)"},
      {"Fa NaN", [](C& c) { c.clustering.warmStartFa = kNaN; },
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=nan, Fb=0.8)"},
      {"window", [](C& c) { c.segmentation.windowDurationSeconds = -1.5; },
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.5"},
      {"sample rate", [](C& c) { c.segmentation.sampleRate = 0; },
       "Invalid configuration: sampleRate must be positive"},
      {"step ratio", [](C& c) { c.segmentation.stepRatio = 1.25; },
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.25"},
      {"batch 0", [](C& c) { c.embedding.batchSize = 0; },
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 33", [](C& c) { c.embedding.batchSize = 33; },
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations", [](C& c) { c.vbx.maxIterations = 0; },
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance", [](C& c) { c.vbx.convergenceTolerance = kNaN; },
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](C& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](C& c) { c.postProcessing.minGapDurationSeconds = kNaN; },
       "Invalid configuration: minGapDuration must be >= 0"},
      {"zero vote", [](C& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; },
       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
      {"min on", [](C& c) { c.segmentation.minDurationOn = -1.0; },
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"min off", [](C& c) { c.segmentation.minDurationOff = -1.0; },
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](C& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset above onset",
       [](C& c) {
         // An offset of 0.5 above an onset of 0.4 is outside [0, onset], so it fails.
         c.segmentation.speechOnsetThreshold = 0.4f;
         c.segmentation.speechOffsetThreshold = 0.5f;
       },
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], "
       "got 0.5"},
      {"equal thresholds pass",
       [](C& c) {
         // The offset range is closed at the onset, so equal thresholds pass.
         c.segmentation.speechOnsetThreshold = 0.3f;
         c.segmentation.speechOffsetThreshold = 0.3f;
       },
       ""},
      {"first rule wins",
       [](C& c) {
         // A batch of 40 alone would fail the <= 32 rule, but the threshold error is reported
         // because that rule is checked first.
         c.embedding.batchSize = 40;
         c.clustering.threshold = 0.0;
       },
       "Invalid configuration: clustering.threshold must be within (0, 2], got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default for each case keeps earlier changes from leaking into later cases.
    auto config = OfflineDiarizerConfig::defaultConfig();
    c.change(config);
    if (c.description.empty()) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    // A try/catch is used instead of EXPECT_THROW so the message from what() can be compared.
    try {
      config.validate();
      // Reached only when validate returned for a case that expects an error.
      ADD_FAILURE() << "validation passed";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(c.description, error.what());
    }
  }
}

TEST(OfflineDiarizerConfigTest, SpeakerCountCopiesReplaceTheOtherForm) {
  // The two-argument form sets the bounds and clears numSpeakers. The one-argument form below
  // clears both bounds.
  const auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  EXPECT_EQ(2, bounded.clustering.minSpeakers);
  EXPECT_EQ(5, bounded.clustering.maxSpeakers);
  EXPECT_FALSE(bounded.clustering.numSpeakers.has_value());

  const auto exact = bounded.withSpeakers(3);
  EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
  EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
  EXPECT_EQ(3, exact.clustering.numSpeakers);

  // Passing nullopt leaves minSpeakers unset while maxSpeakers is set and the exact count is
  // cleared.
  const auto reopened = exact.withSpeakers(std::nullopt, 4);
  EXPECT_FALSE(reopened.clustering.numSpeakers.has_value());
  EXPECT_FALSE(reopened.clustering.minSpeakers.has_value());
  EXPECT_EQ(4, reopened.clustering.maxSpeakers);
}

TEST(OfflineDiarizerConfigTest, FlatFormFillsFieldsAndResetsTheRest) {
  // The arguments follow make's parameter order: threshold, Fa, Fb, an 8 s window at 8000 Hz, step
  // 0.5, batch 16, no overlap exclusion, a mask skip at 0.95, min segment 0.5, min gap 0.2,
  // non-exclusive segments, onset 0.6, offset 0.4, min on 0.1, min off 0.3, 7 iterations,
  // tolerance 0.001, then the export path.
  auto config = OfflineDiarizerConfig::make(0.7, 0.1, 0.9, 8.0, 8000, 0.5, 16, false,
                                            EmbeddingSkipStrategy::maskSimilarity(0.95f), 0.5, 0.2,
                                            false, 0.6f, 0.4f, 0.1, 0.3, 7, 0.001, "/tmp/e");
  EXPECT_DOUBLE_EQ(0.7, config.clusteringThreshold());
  EXPECT_DOUBLE_EQ(0.1, config.Fa());
  EXPECT_DOUBLE_EQ(0.9, config.Fb());
  // 8 s × 8000 Hz = 64000 samples; the hop is 0.5 × 64000 = 32000.
  EXPECT_EQ(64000, config.samplesPerWindow());
  EXPECT_EQ(32000, config.samplesPerStep());
  EXPECT_EQ(16, config.embeddingBatchSize());
  EXPECT_EQ(EmbeddingSkipStrategy::maskSimilarity(0.95f), config.embeddingSkipStrategy());
  EXPECT_DOUBLE_EQ(0.1, config.segmentationMinDurationOn());
  EXPECT_DOUBLE_EQ(0.3, config.segmentationMinDurationOff());
  EXPECT_EQ(7, config.maxVBxIterations());
  EXPECT_EQ("/tmp/e", config.embeddingExportPath());
  // make cannot set these fields, so they keep the values the header documents for it.
  EXPECT_TRUE(config.clustering.constrainedAssignment);
  EXPECT_FALSE(config.clustering.numSpeakers.has_value());
  EXPECT_EQ(OfflineDiarizerConfig::ZeroVoteReembed::disabled(), config.zeroVoteReembed);
  EXPECT_NO_THROW(config.validate());

  // The non-const accessor returns a reference into postProcessing, so assigning through it
  // changes the nested field.
  config.minGapDuration() = 0.25;
  EXPECT_DOUBLE_EQ(0.25, config.postProcessing.minGapDurationSeconds);
  // make's default arguments must match the presets for these two to compare equal.
  EXPECT_EQ(OfflineDiarizerConfig::defaultConfig(), OfflineDiarizerConfig::make());
}

}  // namespace
}  // namespace voxtrel
