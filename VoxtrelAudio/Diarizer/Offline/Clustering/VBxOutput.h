#pragma once
// Result of VBx clustering: per-embedding speaker posteriors, mixture weights and hard labels;
// after re-clustering to a speaker-count limit it also carries the k-means centroids.

#include <optional>
#include <vector>

namespace voxtrel {

struct VBxOutput {
  // Mixture weights at or below this count as inactive speakers.
  static constexpr double activeClusterEpsilon = 1e-7;

  // N × S posteriors.
  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  // One list: the speaker of each embedding.
  std::vector<std::vector<int>> hardClusters;
  std::vector<std::vector<double>> centroids;
  int numClusters = 0;
  // Evidence lower bound after each iteration run.
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<int> originalClusterCount;

  // Number of mixture weights above the epsilon, or numClusters when there are none.
  int activeClusterCount() const;
  // Number of distinct arg-max speakers over the rows of gamma (first maximum wins); the active
  // count when gamma is empty or no row has a maximum.
  int assignedClusterCount() const;
};

}  // namespace voxtrel
