/*
 * Seeded k-means. Each point is normalised, the first k points of a seeded Fisher–Yates shuffle
 * become the initial centroids, and then nearest-centroid assignment alternates with mean updates.
 * The loop stops once an assignment repeats the previous one or the iteration limit is reached.
 * One generator drives both the shuffle and the reseeding of empty clusters, so the result depends
 * only on the input and the seed.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace voxtrel {

namespace {

// The 128-bit type holds the full 64 × 64-bit product the bounded draw needs; it is a compiler
// extension, hence the marker.
__extension__ typedef unsigned __int128 Wide;

std::vector<double> normalised(const std::vector<double>& x) {
  double squared = 0.0;
  for (const double value : x) {
    squared += value * value;
  }
  const double norm = std::sqrt(squared);
  // A norm at or below 1e-10, or NaN, leaves the vector unchanged rather than dividing by almost
  // nothing.
  if (!(norm > 1e-10)) {
    return x;
  }
  const double scale = 1.0 / norm;
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    result[i] = x[i] * scale;
  }
  return result;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  // A centroid of another width counts as the largest finite distance, so it loses to every
  // centroid of matching width.
  if (a.size() != b.size()) {
    return std::numeric_limits<double>::max();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double diff = a[i] - b[i];
    sum += diff * diff;
  }
  return sum;
}

int nearestCentroid(const std::vector<double>& x,
                    const std::vector<std::vector<double>>& centroids) {
  // The strict comparison sends ties to the lowest centroid index.
  int best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const double distance = squaredDistance(x, centroids[c]);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<int>(c);
    }
  }
  return best;
}

void updateCentroids(const std::vector<std::vector<double>>& points, const std::vector<int>& labels,
                     std::vector<std::vector<double>>& centroids,
                     KMeansClustering::SeededRNG& rng) {
  // The sums take the first point's width.
  const std::size_t d = points.front().size();
  std::vector<std::vector<double>> sums(centroids.size(), std::vector<double>(d, 0.0));
  std::vector<std::size_t> members(centroids.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto label = static_cast<std::size_t>(labels[i]);
    for (std::size_t j = 0; j < d; ++j) {
      sums[label][j] += points[i][j];
    }
    ++members[label];
  }
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    // An empty cluster is reseeded with a random point. This consumes a draw and so changes every
    // later draw.
    if (members[c] == 0) {
      centroids[c] = points[static_cast<std::size_t>(rng.next(points.size()))];
      continue;
    }
    const double scale = 1.0 / static_cast<double>(members[c]);
    for (double& value : sums[c]) {
      value *= scale;
    }
    centroids[c] = std::move(sums[c]);
  }
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
  // The state advances by multiply-add modulo 2^64 and the new state is returned. From seed 0, the
  // first draw therefore equals the added constant.
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return state_;
}

std::uint64_t KMeansClustering::SeededRNG::next(std::uint64_t bound) {
  // The value is 2^64 mod bound in unsigned arithmetic. Products whose low half falls below it are
  // redrawn, so each of the bound results keeps the same number of accepted draws. For bound 1 or
  // 4 it is 0 and nothing is redrawn; the high half of the product is the result.
  const std::uint64_t threshold = (0 - bound) % bound;
  while (true) {
    const Wide product = static_cast<Wide>(next()) * bound;
    if (static_cast<std::uint64_t>(product) >= threshold) {
      return static_cast<std::uint64_t>(product >> 64);
    }
  }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(
    const std::vector<std::vector<double>>& embeddings, int numClusters, int maxIterations,
    std::optional<std::uint64_t> seed) const {
  const std::size_t n = embeddings.size();
  if (n == 0) {
    return {};
  }
  const std::size_t d = embeddings.front().size();
  // With zero width or a non-positive cluster count, every point gets label 0 and there are no
  // centroids.
  if (d == 0 || std::min<std::int64_t>(static_cast<std::int64_t>(n), numClusters) <= 0) {
    return {std::vector<int>(n, 0), {}};
  }
  const auto k = static_cast<std::size_t>(numClusters);
  // With at least as many clusters as points, each point is its own cluster and the centroids are
  // the raw embeddings, not the normalised ones.
  if (k >= n) {
    Result result{std::vector<int>(n), embeddings};
    std::iota(result.clusters.begin(), result.clusters.end(), 0);
    return result;
  }

  std::vector<std::vector<double>> points;
  points.reserve(n);
  for (const auto& embedding : embeddings) {
    points.push_back(normalised(embedding));
  }
  SeededRNG rng(seed.value_or(0));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // In the Fisher–Yates shuffle, j is drawn from [i, n), so every order of indices is possible for
  // some seed.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(rng.next(n - i));
    std::swap(order[i], order[j]);
  }
  // Labels start at all zeros. A first assignment of all zeros therefore returns at once with the
  // initial centroids, as does a limit of 0 iterations.
  Result result{std::vector<int>(n, 0), {}};
  for (std::size_t c = 0; c < k; ++c) {
    result.centroids.push_back(points[order[c]]);
  }

  std::vector<int> labels(n);
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) {
      labels[i] = nearestCentroid(points[i], result.centroids);
    }
    // The check runs before the update, so the returned centroids are always the means of the
    // returned labels, except for the initial seeds.
    if (labels == result.clusters) {
      return result;
    }
    result.clusters = labels;
    updateCentroids(points, result.clusters, result.centroids, rng);
    // Iteration index 81 is the 82nd pass, so a warning is logged for each pass from the 82nd on.
    if (iteration > 80) {
      logger_.warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
    }
  }
  return result;
}

}  // namespace voxtrel
