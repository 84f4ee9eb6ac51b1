#pragma once
// The single value that steers the offline diarization pipeline: analysis windows, embedding
// extraction, clustering and speaker-count limits, VBx iteration limits, segment post-processing,
// zero-vote re-embedding and the optional embedding export. Durations are in seconds.
// A plain value; each group has one preset and `defaultConfig()` combines them.

#include <cstdint>
#include <optional>
#include <string>

namespace voxtrel {

// How embedding extraction may reuse the previous embedding of a local speaker.
struct EmbeddingSkipStrategy {
  enum class Kind { maskSimilarity, none };

  Kind kind = Kind::none;
  // Cosine similarity of the masks at or above which the previous embedding is reused.
  float threshold = 0.0f;

  static EmbeddingSkipStrategy maskSimilarity(float similarity) {
    return {Kind::maskSimilarity, similarity};
  }
  static EmbeddingSkipStrategy none() { return {}; }

  bool operator==(const EmbeddingSkipStrategy&) const = default;
};

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;

    static Segmentation community() { return {}; }
    bool operator==(const Segmentation&) const = default;
  };

  struct Embedding {
    int batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

    static Embedding community() { return {}; }
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;
    bool constrainedAssignment = true;

    static Clustering community() { return {}; }
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    int maxIterations = 20;
    // Iterations stop when the evidence lower bound changes by less than this.
    double convergenceTolerance = 0.0001;

    static VBx community() { return {}; }
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;

    static PostProcessing community() { return {}; }
    bool operator==(const PostProcessing&) const = default;
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    double minDurationSeconds = 0.4;

    static ZeroVoteReembed disabled() { return {}; }
    bool operator==(const ZeroVoteReembed&) const = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;

    static Export none() { return {}; }
    bool operator==(const Export&) const = default;
  };

  Segmentation segmentation = Segmentation::community();
  Embedding embedding = Embedding::community();
  Clustering clustering = Clustering::community();
  VBx vbx = VBx::community();
  PostProcessing postProcessing = PostProcessing::community();
  ZeroVoteReembed zeroVoteReembed = ZeroVoteReembed::disabled();
  Export exportOptions = Export::none();
  bool exposeChunkEmbeddings = false;

  // The seven presets with `exposeChunkEmbeddings` false.
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Flat form: speaker counts unset, constrained assignment on, zero-vote re-embedding disabled,
  // chunk embeddings not exposed.
  static OfflineDiarizerConfig make(
      double clusteringThreshold = 0.6, double Fa = 0.07, double Fb = 0.8,
      double windowDuration = 10.0, int sampleRate = 16000, double segmentationStepRatio = 0.2,
      int embeddingBatchSize = 32, bool embeddingExcludeOverlap = true,
      EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none(),
      double minSegmentDuration = 1.0, double minGapDuration = 0.1, bool exclusiveSegments = true,
      float speechOnsetThreshold = 0.5f, float speechOffsetThreshold = 0.5f,
      double segmentationMinDurationOn = 0.0, double segmentationMinDurationOff = 0.0,
      int maxVBxIterations = 20, double convergenceTolerance = 0.0001,
      std::optional<std::string> embeddingExportPath = std::nullopt);

  // A copy with the given bounds (either may be unset) and no exact count.
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
  // A copy with an exact count and no bounds.
  OfflineDiarizerConfig withSpeakers(int exactly) const;

  // Throws OfflineDiarizationError for the first violated rule.
  void validate() const;

  // Window length in samples, truncated (160000 for the presets). Throws invalidConfiguration
  // when the product is not representable as a 64-bit integer.
  std::int64_t samplesPerWindow() const;
  // Hop in samples: stepRatio × samplesPerWindow truncated, at least 1 when below 2.
  std::int64_t samplesPerStep() const;

  // Flat accessors onto the nested fields.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  int& sampleRate() { return segmentation.sampleRate; }
  int sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  int& embeddingBatchSize() { return embedding.batchSize; }
  int embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  int& maxVBxIterations() { return vbx.maxIterations; }
  int maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  std::optional<std::string>& embeddingExportPath() { return exportOptions.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const {
    return exportOptions.embeddingsPath;
  }

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace voxtrel
