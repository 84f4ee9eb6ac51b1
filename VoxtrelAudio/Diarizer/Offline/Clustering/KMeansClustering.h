#pragma once
// Seeded k-means over L2-normalised embeddings, used to re-cluster to a speaker-count limit.
// Deterministic for a given seed. Stateless apart from its logger.

#include <cstdint>
#include <optional>
#include <vector>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class KMeansClustering {
 public:
  // 64-bit linear congruential source with unbiased bounded draws.
  class SeededRNG {
   public:
    explicit SeededRNG(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next();
    // Uniform in [0, bound); bound must be positive.
    std::uint64_t next(std::uint64_t bound);

   private:
    std::uint64_t state_;
  };

  struct Result {
    std::vector<int> clusters;
    std::vector<std::vector<double>> centroids;
  };

  Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                              int maxIterations, std::optional<std::uint64_t> seed) const;

 private:
  Logger logger_{"KMeansClustering"};
};

}  // namespace voxtrel
