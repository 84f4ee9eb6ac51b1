/*
 * Clusters embeddings in three steps. Each row is scaled to unit length into one flat buffer, the
 * fastcluster wrapper builds a centroid linkage of n − 1 merge rows of four values, and that tree
 * is cut top-down at the clamped threshold. The labels are then renumbered by first appearance.
 * Failures are logged and answered with a usable labelling instead of an exception: a failed
 * linkage gives every embedding its own label, and an out-of-range threshold is clamped.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/FastClusterWrapper/FastClusterWrapper.h"

namespace voxtrel {

namespace {

// Rows of the first row's width, each scaled to unit length; a row without length stays zero.
std::vector<double> normalisedRows(const std::vector<std::vector<double>>& rows, std::size_t d) {
  // Every row takes exactly d slots. A shorter row is zero-padded and a longer one is cut to d, so
  // the linkage always sees an n × d matrix.
  std::vector<double> flat(rows.size() * d, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t width = std::min(d, rows[i].size());
    double squared = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      squared += rows[i][j] * rows[i][j];
    }
    // The negated test also catches a NaN sum. Such a row, like an all-zero row, stays at the
    // origin.
    if (!(squared > 0.0)) {
      continue;
    }
    const double norm = std::sqrt(squared);
    for (std::size_t j = 0; j < width; ++j) {
      flat[i * d + j] = rows[i][j] / norm;
    }
  }
  return flat;
}

// Top-down cut: a node at or below the threshold labels every leaf below it with one label.
std::vector<int> cutTree(const std::vector<double>& linkage, std::size_t n, double threshold) {
  std::vector<int> labels(n, -1);
  int nextLabel = 0;
  // Leaves are nodes 0 … n − 1 and merge k is node n + k, so the last merge, the root, is 2n − 2.
  // For example, with n = 3 the merges are nodes 3 and 4, and the walk starts at 4.
  std::vector<std::size_t> stack = {2 * n - 2};
  std::vector<std::size_t> below;
  while (!stack.empty()) {
    const std::size_t node = stack.back();
    stack.pop_back();
    if (node < n) {
      if (labels[node] < 0) {
        labels[node] = nextLabel++;
      }
      continue;
    }
    // Fields 0 and 1 of a merge row are its child node ids and field 2 is the merge distance the
    // cut compares. The row of node m sits at offset 4 · (m − n).
    const double* row = linkage.data() + 4 * (node - n);
    // The first node met on the way down whose distance is at or below the threshold claims its
    // whole subtree under one fresh label. With threshold 0, only merges at distance exactly 0
    // join leaves.
    if (row[2] <= threshold) {
      const int label = nextLabel++;
      below.assign(1, node);
      while (!below.empty()) {
        const std::size_t inner = below.back();
        below.pop_back();
        if (inner < n) {
          labels[inner] = label;
        } else {
          const double* innerRow = linkage.data() + 4 * (inner - n);
          below.push_back(static_cast<std::size_t>(innerRow[0]));
          below.push_back(static_cast<std::size_t>(innerRow[1]));
        }
      }
      continue;
    }
    stack.push_back(static_cast<std::size_t>(row[0]));
    stack.push_back(static_cast<std::size_t>(row[1]));
  }
  // Leaves the walk did not reach get a label of their own, so no label stays −1.
  for (auto& label : labels) {
    if (label < 0) {
      label = nextLabel++;
    }
  }
  return labels;
}

std::vector<int> relabelByFirstAppearance(const std::vector<int>& labels) {
  std::map<int, int> renamed;
  std::vector<int> result;
  result.reserve(labels.size());
  for (const int label : labels) {
    // Emplace inserts only unseen labels, giving each the count of labels seen so far; a repeat
    // reuses its entry. For example, {2, 0, 2, 1} becomes {0, 1, 0, 2}.
    const auto [it, inserted] = renamed.emplace(label, static_cast<int>(renamed.size()));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace

// Distances between unit vectors, and between centroids of them, lie in [0, 2], so the range loses
// nothing. A NaN threshold becomes 0, which merges only identical points.
double AHCClustering::clampedThreshold(double threshold) const {
  if (std::isnan(threshold)) {
    logger_.warning("Clustering threshold is NaN; disabling AHC merging");
    return 0.0;
  }
  if (threshold < 0.0 || threshold > 2.0) {
    logger_.warning("Clustering threshold " + shortestText(threshold) +
                    " outside [0, 2]; clamping");
    return std::clamp(threshold, 0.0, 2.0);
  }
  return threshold;
}

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  // The early returns run in this order: no rows gives no labels, zero width puts every row in
  // cluster 0, and a single row is cluster 0. None of them reaches the linkage.
  if (n == 0) {
    return {};
  }
  const std::size_t d = embeddingFeatures.front().size();
  if (d == 0) {
    return std::vector<int>(n, 0);
  }
  if (n == 1) {
    return {0};
  }
  const std::vector<double> points = normalisedRows(embeddingFeatures, d);
  // The wrapper fills 4 values for each of the n − 1 merges and receives the buffer size with it.
  std::vector<double> linkage(4 * (n - 1));
  const int status =
      fastcluster_compute_centroid_linkage(points.data(), n, d, linkage.data(), linkage.size());
  // On failure, labels 0 … n − 1 give every embedding its own cluster.
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    std::vector<int> singletons(n);
    std::iota(singletons.begin(), singletons.end(), 0);
    return singletons;
  }
  // The threshold is clamped, and any warning logged, only once the linkage has succeeded.
  return relabelByFirstAppearance(cutTree(linkage, n, clampedThreshold(threshold)));
}

}  // namespace voxtrel
