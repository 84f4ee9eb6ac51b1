#pragma once
// Settings of the speaker-embedding manager. None of them changes the voiceprint embedding path;
// they steer the manager's streaming functions, which the system does not use. A plain value;
// durations in seconds.

namespace voxtrel {

struct DiarizerConfig {
  float clusteringThreshold = 0.7f;
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  float minSilenceGap = 0.5f;
  int numClusters = -1;
  float minActiveFramesCount = 10.0f;
  bool debugMode = false;
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  // The values above.
  static DiarizerConfig defaultConfig() { return {}; }

  bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace voxtrel
