/*
 * Turns VBx output and warm-start clusters into centroids, then into per-embedding and per-window
 * speaker labels. computeCentroids tries VBx's adjusted centroids, then posterior-weighted means
 * of active speakers, then plain cluster means; resolveCentroids falls back to one overall mean.
 * Scores are cosine similarities of unit-scaled embeddings and centroids. assignAllEmbeddings uses
 * per-window matching only when asked and given two or more unadjusted centroids, otherwise the
 * best score. buildChunkAssignments writes the labels into a window × local-speaker table where −2
 * means none.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/OfflineClusterAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

namespace voxtrel {

namespace {

// A zero or NaN squared length returns the vector unchanged; a zero vector then scores 0 against
// every centroid.
std::vector<double> scaledToUnit(const std::vector<double>& x) {
  double squared = 0.0;
  for (const double value : x) {
    squared += value * value;
  }
  if (!(squared > 0.0)) {
    return x;
  }
  const double norm = std::sqrt(squared);
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    result[i] = x[i] / norm;
  }
  return result;
}

// Posterior-weighted means of the training embeddings, one per active VBx speaker.
CentroidSet posteriorCentroids(const EmbeddingVectors& training, const VBxOutput& vbx) {
  // Requires non-empty training embeddings, since the width is taken from the first one;
  // computeCentroids returns early when they are empty.
  CentroidSet set;
  const std::size_t d = training.front().size();
  // Rows past the end of either the embeddings or gamma are ignored.
  const std::size_t rows = std::min(training.size(), vbx.gamma.size());
  for (std::size_t s = 0; s < vbx.pi.size(); ++s) {
    // Speakers whose weight pi is at or below the epsilon, or NaN, get no centroid and no mapping
    // entry.
    if (!(vbx.pi[s] > VBxOutput::activeClusterEpsilon)) {
      continue;
    }
    std::vector<double> centroid(d, 0.0);
    double weightSum = 0.0;
    for (std::size_t j = 0; j < rows; ++j) {
      // A missing gamma column counts as zero weight, and non-positive or NaN weights are skipped.
      const double weight = s < vbx.gamma[j].size() ? vbx.gamma[j][s] : 0.0;
      if (!(weight > 0.0)) {
        continue;
      }
      for (std::size_t i = 0; i < d && i < training[j].size(); ++i) {
        centroid[i] += weight * training[j][i];
      }
      weightSum += weight;
    }
    if (weightSum > 0.0) {
      for (double& value : centroid) {
        value /= weightSum;
      }
    } else {
      // A speaker with no positive weight gets a zero centroid.
      std::fill(centroid.begin(), centroid.end(), 0.0);
    }
    // Maps the VBx speaker index to the compact centroid index. For example, pi = {0.6, 0, 0.4}
    // above the epsilon gives {0 → 0, 2 → 1}.
    set.mapping[static_cast<int>(s)] = static_cast<int>(set.centroids.size());
    set.centroids.push_back(std::move(centroid));
  }
  return set;
}

}  // namespace

// Keeps the positions of embeddings whose values are all finite. If none are, every position is
// kept, so the training set is empty only when the input is.
std::vector<int> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<int> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const auto& values = timedEmbeddings[i].embedding256;
    if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
      indices.push_back(static_cast<int>(i));
    }
  }
  if (indices.empty()) {
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
      indices.push_back(static_cast<int>(i));
    }
  }
  return indices;
}

std::optional<CentroidSet> computeCentroids(const EmbeddingVectors& trainingEmbeddings,
                                            const VBxOutput& vbxOutput,
                                            const std::vector<int>& initialClusters) {
  if (trainingEmbeddings.empty()) {
    return std::nullopt;
  }
  // Centroids that VBx has adjusted are used as they are, with centroid i mapped to itself.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
    CentroidSet set{vbxOutput.centroids, {}};
    for (std::size_t i = 0; i < set.centroids.size(); ++i) {
      set.mapping[static_cast<int>(i)] = static_cast<int>(i);
    }
    return set;
  }
  // The posterior path needs both gamma and pi. If it yields no active speaker, the cluster means
  // below are used instead.
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    CentroidSet set = posteriorCentroids(trainingEmbeddings, vbxOutput);
    if (!set.centroids.empty()) {
      return set;
    }
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::optional<CentroidSet> computeCentroidsFromClusters(const EmbeddingVectors& embeddings,
                                                        const std::vector<int>& clusters) {
  // One cluster label is needed per embedding; otherwise there is no result.
  if (clusters.size() != embeddings.size()) {
    return std::nullopt;
  }
  std::map<int, std::pair<std::vector<double>, std::size_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // The map is keyed by label, so centroids come out in ascending label order. For example,
    // labels {5, 2, 5} give label 2 → index 0 and label 5 → index 1. Each sum widens to its
    // longest member, and shorter members add only their leading values.
    auto& [sum, count] = sums[clusters[i]];
    sum.resize(std::max(sum.size(), embeddings[i].size()), 0.0);
    for (std::size_t j = 0; j < embeddings[i].size(); ++j) {
      sum[j] += embeddings[i][j];
    }
    ++count;
  }
  CentroidSet set;
  for (auto& [label, entry] : sums) {
    auto& [sum, count] = entry;
    for (double& value : sum) {
      value /= static_cast<double>(count);
    }
    set.mapping[label] = static_cast<int>(set.centroids.size());
    set.centroids.push_back(std::move(sum));
  }
  return set;
}

// One centroid, the mean of every embedding over the first embedding's width; values beyond that
// width are ignored.
EmbeddingVectors computeFallbackCentroids(const EmbeddingVectors& embeddings) {
  if (embeddings.empty()) {
    return {};
  }
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& embedding : embeddings) {
    for (std::size_t j = 0; j < mean.size() && j < embedding.size(); ++j) {
      mean[j] += embedding[j];
    }
  }
  const double scale = 1.0 / static_cast<double>(embeddings.size());
  for (double& value : mean) {
    value *= scale;
  }
  return {mean};
}

EmbeddingVectors resolveCentroids(const EmbeddingVectors& allEmbeddings,
                                  const EmbeddingVectors& trainingEmbeddings,
                                  const VBxOutput& vbxOutput,
                                  const std::vector<int>& initialClusters) {
  // Falls back to the overall mean when computeCentroids gives no set or an empty one.
  auto set = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters);
  if (set && !set->centroids.empty()) {
    return std::move(set->centroids);
  }
  return computeFallbackCentroids(allEmbeddings);
}

EmbeddingVectors centroidScores(const EmbeddingVectors& embeddingFeatures,
                                const EmbeddingVectors& centroids) {
  EmbeddingVectors unitCentroids;
  unitCentroids.reserve(centroids.size());
  for (const auto& centroid : centroids) {
    unitCentroids.push_back(scaledToUnit(centroid));
  }
  EmbeddingVectors scores;
  scores.reserve(embeddingFeatures.size());
  for (const auto& embedding : embeddingFeatures) {
    const std::vector<double> x = scaledToUnit(embedding);
    std::vector<double> row(centroids.size(), 0.0);
    for (std::size_t c = 0; c < unitCentroids.size(); ++c) {
      const auto& y = unitCentroids[c];
      // An empty embedding, or a centroid of another width, leaves that score at 0.
      if (x.empty() || x.size() != y.size()) {
        continue;
      }
      double dot = 0.0;
      for (std::size_t j = 0; j < x.size(); ++j) {
        dot += x[j] * y[j];
      }
      row[c] = dot;
    }
    scores.push_back(std::move(row));
  }
  return scores;
}

std::vector<int> assignEmbeddings(const EmbeddingVectors& embeddingFeatures,
                                  const EmbeddingVectors& centroids) {
  // With no centroids, every embedding gets label 0.
  if (centroids.empty()) {
    return std::vector<int>(embeddingFeatures.size(), 0);
  }
  std::vector<int> assignment;
  assignment.reserve(embeddingFeatures.size());
  for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
    int best = 0;
    // The strict comparison keeps the lowest index on ties, and a row of NaN scores keeps 0.
    double bestScore = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (row[c] > bestScore) {
        bestScore = row[c];
        best = static_cast<int>(c);
      }
    }
    assignment.push_back(best);
  }
  return assignment;
}

std::vector<int> assignAllEmbeddings(const EmbeddingVectors& embeddingFeatures,
                                     const std::vector<int>& chunkIndices,
                                     const EmbeddingVectors& centroids, bool constrainedAssignment,
                                     bool wasAdjusted) {
  // Per-window matching runs only when requested, when VBx did not adjust the centroids, and when
  // there are two or more centroids. Otherwise each embedding takes its best centroid regardless
  // of its window.
  if (constrainedAssignment && !wasAdjusted && centroids.size() >= 2) {
    return ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids),
                                                chunkIndices);
  }
  return assignEmbeddings(embeddingFeatures, centroids);
}

std::vector<std::vector<int>> buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, int clusterCount) {
  // Negative counts become an empty table rather than a size error.
  const int chunks = std::max(0, segmentation.numChunks);
  const int speakers = std::max(0, segmentation.numSpeakers);
  std::vector<std::vector<int>> table(static_cast<std::size_t>(chunks),
                                      std::vector<int>(static_cast<std::size_t>(speakers), -2));
  for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const int chunk = timedEmbeddings[i].chunkIndex;
    const int speaker = timedEmbeddings[i].speakerIndex;
    const int cluster = assignments[i];
    // Entries with an out-of-range window, speaker or cluster leave their cell at −2. This
    // includes the −2 that constrained assignment gives to unmatched rows.
    if (chunk >= 0 && chunk < chunks && speaker >= 0 && speaker < speakers && cluster >= 0 &&
        cluster < clusterCount) {
      table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = cluster;
    }
  }
  return table;
}

}  // namespace voxtrel
