#pragma once
// Test reference: centroid linkage the slow and obvious way. Every step scans all pairs of active
// clusters for the smallest squared centroid distance (O(n³) overall) and merges them. Rows have
// the routine's layout: [smaller node, larger node, distance, size].

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace voxtrel::testing {

inline std::vector<std::array<double, 4>> naiveCentroidLinkage(const std::vector<double>& points,
                                                               std::size_t n, std::size_t d) {
  struct Cluster {
    std::size_t node;
    std::vector<double> centroid;
    double size;
  };
  std::vector<Cluster> active;
  for (std::size_t i = 0; i < n; ++i) {
    active.push_back(
        {i, std::vector<double>(points.begin() + i * d, points.begin() + (i + 1) * d), 1.0});
  }
  std::vector<std::array<double, 4>> rows;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t bi = 0;
    std::size_t bj = 1;
    for (std::size_t i = 0; i < active.size(); ++i) {
      for (std::size_t j = i + 1; j < active.size(); ++j) {
        double sum = 0.0;
        for (std::size_t t = 0; t < d; ++t) {
          const double diff = active[i].centroid[t] - active[j].centroid[t];
          sum += diff * diff;
        }
        if (sum < best) {
          best = sum;
          bi = i;
          bj = j;
        }
      }
    }
    Cluster merged{n + k, std::vector<double>(d), active[bi].size + active[bj].size};
    for (std::size_t t = 0; t < d; ++t) {
      merged.centroid[t] =
          (active[bi].size * active[bi].centroid[t] + active[bj].size * active[bj].centroid[t]) /
          merged.size;
    }
    const std::size_t a = active[bi].node;
    const std::size_t b = active[bj].node;
    rows.push_back({static_cast<double>(std::min(a, b)), static_cast<double>(std::max(a, b)),
                    std::sqrt(best), merged.size});
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bj));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bi));
    active.push_back(std::move(merged));
  }
  return rows;
}

// n random points of d dimensions on the unit sphere, row by row.
inline std::vector<double> randomUnitVectors(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> points(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (std::size_t t = 0; t < d; ++t) {
      points[i * d + t] = normal(random);
      norm += points[i * d + t] * points[i * d + t];
    }
    for (std::size_t t = 0; t < d; ++t) {
      points[i * d + t] /= std::sqrt(norm);
    }
  }
  return points;
}

}  // namespace voxtrel::testing
