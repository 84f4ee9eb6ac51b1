/*
 * Checks SpeakerCountConstraints::resolve on a table of clamping cases and its warning text, then
 * checks VBxClustering::applyConstraints on synthetic embeddings with hand-set VBx posteriors. The
 * output stays unchanged without constraints or when the VBx count lies within the bounds; outside
 * them it is re-clustered to the nearest bound, keeping gamma, pi and ELBOs. The re-clustering
 * test repeats the k-means seed search itself to check which run was kept.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <gtest/gtest.h>

#include <random>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/KMeansClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"

namespace voxtrel {
namespace {

TEST(SpeakerCountConstraintsTest, ResolveClampsRequests) {
  struct Case {
    const char* name;
    int embeddings;
    std::optional<int> exact;
    std::optional<int> min;
    std::optional<int> max;
    SpeakerCountConstraints expected;
  };
  // Worked cases: an exact 5 over 3 embeddings is clamped to 3; a maximum of 0 rises to 1; with no
  // embeddings every bound is 1, and the exact count is then 1 because the bounds are equal.
  const Case cases[] = {
      {"min above max", 10, std::nullopt, 4, 2, {2, 2, 2}},
      {"exact above embeddings", 3, 5, std::nullopt, std::nullopt, {3, 3, 3}},
      {"max zero", 10, std::nullopt, std::nullopt, 0, {1, 1, 1}},
      {"nothing requested", 10, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 10}},
      {"bounds kept", 10, std::nullopt, 2, 5, {std::nullopt, 2, 5}},
      {"exact wins over bounds", 10, 4, 1, 2, {4, 4, 4}},
      {"no embeddings", 0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, SpeakerCountConstraints::resolve(c.embeddings, c.exact, c.min, c.max));
  }
  ::testing::internal::CaptureStderr();
  // The warning goes through the logger to stderr, which the test captures and searches.
  SpeakerCountConstraints::resolve(10, std::nullopt, 4, 2);
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                   "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
}

// Embeddings around `groups` directions, plus VBx posteriors that pick `picked` speakers.
struct Scenario {
  std::vector<std::vector<double>> embeddings;
  VBxOutput vbx;
};

// Row i has 1.0 in dimension i % groups of 8, plus noise with standard deviation 0.05; its
// posterior puts all weight on speaker i % picked, with uniform priors and a fixed seed.
Scenario scenario(std::size_t n, int groups, int picked) {
  std::mt19937_64 random(3);
  std::normal_distribution<double> noise(0.0, 0.05);
  Scenario result;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row(8, 0.0);
    row[i % static_cast<std::size_t>(groups)] = 1.0;
    for (double& v : row) {
      v += noise(random);
    }
    result.embeddings.push_back(row);
    std::vector<double> posterior(static_cast<std::size_t>(picked), 0.0);
    posterior[i % static_cast<std::size_t>(picked)] = 1.0;
    result.vbx.gamma.push_back(posterior);
  }
  result.vbx.pi.assign(static_cast<std::size_t>(picked), 1.0 / picked);
  result.vbx.numClusters = picked;
  result.vbx.elbos = {-5.0, -4.0};
  return result;
}

// Sum of squared distances between each L2-normalised embedding and the centroid of its cluster in
// `run`.
double inertiaOf(const std::vector<std::vector<double>>& embeddings,
                 const KMeansClustering::Result& run) {
  double total = 0.0;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    double norm = 0.0;
    for (double v : embeddings[i]) {
      norm += v * v;
    }
    norm = std::sqrt(norm);
    const auto& c = run.centroids[static_cast<std::size_t>(run.clusters[i])];
    for (std::size_t j = 0; j < c.size(); ++j) {
      total += (embeddings[i][j] / norm - c[j]) * (embeddings[i][j] / norm - c[j]);
    }
  }
  return total;
}

TEST(SpeakerCountConstraintsTest, VBxCountOutsideLimitsIsReclustered) {
  // The model function returns an empty rho; only applyConstraints is called, and it takes the
  // features directly.
  const PLDATransform plda([](const std::vector<float>&, int) { return std::vector<float>(); }, {});
  const VBxClustering vbx(OfflineDiarizerConfig::defaultConfig(), plda);
  const auto s = scenario(40, 2, 4);
  // The posteriors give 4 speakers while the data hold only 2 groups.
  ASSERT_EQ(4, s.vbx.assignedClusterCount());

  ::testing::internal::CaptureStderr();
  const auto unchanged = vbx.applyConstraints(s.vbx, s.embeddings, std::nullopt);
  // Bounds 2..5 contain 4, so this output matches the input; a maximum of 2 forces re-clustering.
  const auto inside = vbx.applyConstraints(s.vbx, s.embeddings, SpeakerCountConstraints{{}, 2, 5});
  const auto adjusted =
      vbx.applyConstraints(s.vbx, s.embeddings, SpeakerCountConstraints{{}, 1, 2});
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(unchanged.wasAdjusted);
  EXPECT_FALSE(inside.wasAdjusted);
  EXPECT_EQ(s.vbx.gamma, inside.gamma);

  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(4, adjusted.originalClusterCount);
  EXPECT_EQ(2, adjusted.numClusters);
  // Re-clustering keeps VBx's gamma, pi and ELBOs, and records the old count of 4 alongside the
  // new count of 2.
  EXPECT_EQ(s.vbx.gamma, adjusted.gamma);
  EXPECT_EQ(s.vbx.pi, adjusted.pi);
  EXPECT_EQ(s.vbx.elbos, adjusted.elbos);
  ASSERT_EQ(2u, adjusted.centroids.size());

  // The kept run is the lowest seed with the smallest inertia.
  const KMeansClustering kmeans;
  KMeansClustering::Result best;
  double bestInertia = std::numeric_limits<double>::max();
  // Seeds 0 to 9 with 100 iterations; the strict < keeps the first seed with the smallest inertia.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    auto run = kmeans.clusterWithCentroids(s.embeddings, 2, 100, seed);
    if (inertiaOf(s.embeddings, run) < bestInertia) {
      bestInertia = inertiaOf(s.embeddings, run);
      best = run;
    }
  }
  EXPECT_EQ(best.clusters, adjusted.hardClusters.at(0));
  EXPECT_EQ(best.centroids, adjusted.centroids);
  // The two true groups are recovered.
  for (std::size_t i = 2; i < s.embeddings.size(); ++i) {
    EXPECT_EQ(adjusted.hardClusters[0][i % 2], adjusted.hardClusters[0][i]);
  }
  EXPECT_NE(adjusted.hardClusters[0][0], adjusted.hardClusters[0][1]);
}

TEST(SpeakerCountConstraintsTest, TooFewSpeakersRaisesToTheMinimum) {
  const PLDATransform plda([](const std::vector<float>&, int) { return std::vector<float>(); }, {});
  const VBxClustering vbx(OfflineDiarizerConfig::defaultConfig(), plda);
  // Three embeddings in three groups, but the posteriors pick only one speaker, so an exact count
  // of 3 raises the count.
  auto s = scenario(3, 3, 1);
  ::testing::internal::CaptureStderr();
  const auto adjusted = vbx.applyConstraints(s.vbx, s.embeddings, SpeakerCountConstraints{3, 3, 3});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, adjusted.originalClusterCount);
  EXPECT_EQ(3, adjusted.numClusters);
  // Target equals the embedding count: every embedding is its own centroid, unnormalised.
  EXPECT_EQ((std::vector<int>{0, 1, 2}), adjusted.hardClusters.at(0));
  EXPECT_EQ(s.embeddings, adjusted.centroids);
}

}  // namespace
}  // namespace voxtrel
