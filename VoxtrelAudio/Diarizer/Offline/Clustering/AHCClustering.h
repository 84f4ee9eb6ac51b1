#pragma once
// Agglomerative warm start of the offline clustering: centroid linkage over the L2-normalised
// embeddings, cut at a distance threshold. Never throws: a failed linkage gives every embedding
// its own cluster and an unusable threshold is clamped, both logged. Stateless apart from its
// logger, so one instance may serve several threads.

#include <vector>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class AHCClustering {
 public:
  // One label per embedding, 0, 1, … in order of first appearance.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                           double threshold) const;

 private:
  double clampedThreshold(double threshold) const;

  Logger logger_{"OfflineAHC"};
};

}  // namespace voxtrel
