/*
 * Checks the generator's raw and bounded draws against hand-computed values and the shuffle that
 * seeds the centroids for seed 0. Also covers the early returns for empty, flat, zero-cluster and
 * small inputs. Finally, two well-separated groups must split the same way for several seeds, with
 * centroids equal to the means of their normalised members.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <gtest/gtest.h>

#include <cmath>

namespace voxtrel {
namespace {

// Divides without a zero check, so it must only be called on nonzero vectors.
std::vector<double> unit(std::vector<double> x) {
  double norm = 0.0;
  for (double v : x) {
    norm += v * v;
  }
  for (double& v : x) {
    v /= std::sqrt(norm);
  }
  return x;
}

TEST(KMeansClusteringTest, RandomSourceDraws) {
  KMeansClustering::SeededRNG rng(0);
  EXPECT_EQ(1442695040888963407ULL, rng.next());
  EXPECT_EQ(1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL, rng.next());

  // A bounded draw is the high half of draw × bound.
  KMeansClustering::SeededRNG bounded(0);
  // Computes the high half of draw × 4 in long double by dividing by 2^64.
  EXPECT_EQ(static_cast<std::uint64_t>((static_cast<long double>(1442695040888963407ULL) * 4) /
                                       18446744073709551616.0L),
            bounded.next(4));
  KMeansClustering::SeededRNG one(99);
  for (int i = 0; i < 5; ++i) {
    // With bound 1 the only result is 0, whatever the seed.
    EXPECT_EQ(0u, one.next(1));
  }
}

TEST(KMeansClusteringTest, SeedZeroShufflesToZeroOneThreeTwo) {
  // With no iterations the initial centroids come back: the shuffle's first three indices.
  const std::vector<std::vector<double>> points = {{2.0, 0.0}, {0.0, 3.0}, {1.0, 1.0}, {-4.0, 0.0}};
  const KMeansClustering kmeans;
  const auto result = kmeans.clusterWithCentroids(points, 3, 0, 0);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), result.clusters);
  const std::vector<std::vector<double>> expected = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}};
  EXPECT_EQ(expected, result.centroids);
}

TEST(KMeansClusteringTest, EdgeCases) {
  const KMeansClustering kmeans;
  EXPECT_TRUE(kmeans.clusterWithCentroids({}, 2, 10, 0).clusters.empty());

  // Empty rows mean width zero, so every label is 0 and no centroids come back.
  const auto flat = kmeans.clusterWithCentroids({{}, {}}, 2, 10, 0);
  EXPECT_EQ((std::vector<int>{0, 0}), flat.clusters);
  EXPECT_TRUE(flat.centroids.empty());
  EXPECT_EQ((std::vector<int>{0, 0}),
            kmeans.clusterWithCentroids({{1.0}, {2.0}}, 0, 10, 0).clusters);

  const std::vector<std::vector<double>> few = {{3.0, 4.0}, {0.0, 2.0}};
  // Five clusters for two points returns labels 0, 1 and the unnormalised inputs; a missing seed
  // behaves as seed 0.
  const auto all = kmeans.clusterWithCentroids(few, 5, 10, std::nullopt);
  EXPECT_EQ((std::vector<int>{0, 1}), all.clusters);
  EXPECT_EQ(few, all.centroids);

  // Identical points: the first assignment is all zeros, so the initial centroids stand.
  const std::vector<std::vector<double>> same(5, {0.0, 2.0});
  const auto stopped = kmeans.clusterWithCentroids(same, 2, 10, 1);
  EXPECT_EQ(std::vector<int>(5, 0), stopped.clusters);
  EXPECT_EQ((std::vector<std::vector<double>>{{0.0, 1.0}, {0.0, 1.0}}), stopped.centroids);
}

TEST(KMeansClusteringTest, SeparatesGroupsAndAveragesMembers) {
  const std::vector<std::vector<double>> points = {
      {1.0, 0.1, 0.0}, {0.0, 1.0, 0.1}, {2.0, 0.0, 0.0}, {0.0, 3.0, -0.3}, {1.0, -0.1, 0.0}};
  const KMeansClustering kmeans;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(seed);
    const auto result = kmeans.clusterWithCentroids(points, 2, 100, seed);
    const auto& c = result.clusters;
    EXPECT_EQ(c[0], c[2]);
    EXPECT_EQ(c[0], c[4]);
    EXPECT_EQ(c[1], c[3]);
    EXPECT_NE(c[0], c[1]);
    // The group of points 1 and 3 must average their unit vectors, not their raw values.
    const auto& centroid = result.centroids[static_cast<std::size_t>(c[1])];
    const auto a = unit(points[1]);
    const auto b = unit(points[3]);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR((a[j] + b[j]) / 2.0, centroid[j], 1e-12);
    }
  }
}

}  // namespace
}  // namespace voxtrel
