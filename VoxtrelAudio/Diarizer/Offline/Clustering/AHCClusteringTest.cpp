/*
 * Checks the clustering against an independent reference. A naive centroid-linkage tree from the
 * test library is cut by a per-leaf reference walk and must match the clustering's labels. Empty,
 * degenerate, out-of-range and failing inputs are then covered case by case. The logged messages
 * are read back from stderr.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/AHCClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "VoxtrelAudio/FastClusterWrapper/NaiveCentroidLinkage.h"

namespace voxtrel {
namespace {

// Splits a flat buffer into rows of d values; the buffer size must be a multiple of d.
std::vector<std::vector<double>> rowsOf(const std::vector<double>& flat, std::size_t d) {
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < flat.size(); i += d) {
    rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(i),
                      flat.begin() + static_cast<std::ptrdiff_t>(i + d));
  }
  return rows;
}

// Reference cut: walk from the root down to each leaf and take the first node at or below the
// threshold; leaves sharing that node share a cluster. Labels numbered by first appearance.
std::vector<int> referenceCut(const std::vector<std::array<double, 4>>& tree, std::size_t n,
                              double threshold) {
  // 2n − 1 marks no parent. Once every merge has set its children's parent, only the root keeps
  // it.
  std::vector<std::size_t> parent(2 * n - 1, 2 * n - 1);
  for (std::size_t k = 0; k < tree.size(); ++k) {
    parent[static_cast<std::size_t>(tree[k][0])] = n + k;
    parent[static_cast<std::size_t>(tree[k][1])] = n + k;
  }
  std::map<std::size_t, int> labelOfNode;
  std::vector<int> labels;
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    std::vector<std::size_t> path = {leaf};
    while (parent[path.back()] != 2 * n - 1) {
      path.push_back(parent[path.back()]);
    }
    std::size_t chosen = leaf;
    // Scans the path from the root end towards the leaf. The leaf itself always qualifies, so the
    // first node at or below the threshold, or else the leaf, is chosen.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (*it < n || tree[*it - n][2] <= threshold) {
        chosen = *it;
        break;
      }
    }
    // Numbers clusters by first appearance of the chosen node, the same rule the clustering's
    // relabelling applies.
    const auto [entry, added] = labelOfNode.emplace(chosen, static_cast<int>(labelOfNode.size()));
    labels.push_back(entry->second);
  }
  return labels;
}

TEST(AHCClusteringTest, CutMatchesTheNaiveTreeOnRandomUnitVectors) {
  const std::size_t n = 300;
  const std::size_t d = 16;
  const auto points = testing::randomUnitVectors(n, d, 42);
  // Scale rows so that normalisation inside the clustering matters.
  auto rows = rowsOf(points, d);
  // Scales row i by 1 to 5 (i mod 5) while the reference tree is built from the unscaled points.
  // Equal labels therefore show that the clustering's normalisation undoes the scaling.
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : rows[i]) {
      v *= 1.0 + static_cast<double>(i % 5);
    }
  }
  const auto tree = testing::naiveCentroidLinkage(points, n, d);
  const AHCClustering ahc;
  for (const double threshold : {0.0, 0.5, 0.8, 1.0, 1.2, 2.0}) {
    SCOPED_TRACE(threshold);
    const auto labels = ahc.cluster(rows, threshold);
    EXPECT_EQ(referenceCut(tree, n, threshold), labels);
  }
  // At threshold 2 every merge qualifies, since unit-vector centroid distances never exceed 2, so
  // all 300 rows share label 0.
  EXPECT_EQ(std::vector<int>(n, 0), ahc.cluster(rows, 2.0));
}

TEST(AHCClusteringTest, EdgeCases) {
  const AHCClustering ahc;
  struct Case {
    const char* name;
    std::vector<std::vector<double>> rows;
    double threshold;
    std::vector<int> labels;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked cases. A zero row stays at the origin, distance 1 from each unit vector, while the two
  // unit vectors are √2 apart; every first merge exceeds 0.9, so all stay apart. With a NaN
  // threshold, (1, 0) and (0.99, 0.01) lie about 0.01 apart but threshold 0 keeps them apart.
  // Threshold −1 clamps to 0, which still merges the two identical rows.
  const Case cases[] = {
      {"no embeddings", {}, 0.6, {}},
      {"dimension zero", {{}, {}, {}}, 0.6, {0, 0, 0}},
      {"one embedding", {{0.3, 0.4}}, 0.6, {0}},
      {"identical at threshold zero", {{0.6, 0.8}, {0.6, 0.8}}, 0.0, {0, 0}},
      {"scaled copies are identical", {{1.0, 2.0}, {3.0, 6.0}}, 0.0, {0, 0}},
      {"far apart stay apart", {{1.0, 0.0}, {0.0, 1.0}, {1.0, 0.01}}, 0.6, {0, 1, 0}},
      {"zero row is the origin", {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, 0.9, {0, 1, 2}},
      {"NaN threshold disables merging", {{1.0, 0.0}, {0.99, 0.01}, {0.0, 1.0}}, nan, {0, 1, 2}},
      {"threshold above 2 merges everything",
       {{1.0, 0.0}, {-1.0, 0.0}, {0.0, 1.0}},
       2.5,
       {0, 0, 0}},
      {"negative threshold clamps to 0", {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, -1.0, {0, 0, 1}},
      {"labels follow first appearance",
       {{0.0, 1.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}},
       0.1,
       {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.labels, ahc.cluster(c.rows, c.threshold));
  }
}

TEST(AHCClusteringTest, UnusableThresholdsAndFailedLinkageAreLogged) {
  const AHCClustering ahc;
  const std::vector<std::vector<double>> rows = {{1.0, 0.0}, {0.0, 1.0}};
  ::testing::internal::CaptureStderr();
  ahc.cluster(rows, 2.5);
  ahc.cluster(rows, std::numeric_limits<double>::quiet_NaN());
  // Normalising (∞, 0) gives (NaN, 0). The test expects the wrapper to report status 5 for this
  // input, and the clustering to answer with three singleton labels.
  const auto singletons =
      ahc.cluster({{std::numeric_limits<double>::infinity(), 0.0}, {0.0, 1.0}, {0.0, 1.0}}, 0.6);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Clustering threshold 2.5 outside [0, 2]; clamping"));
  EXPECT_NE(std::string::npos, log.find("Clustering threshold is NaN; disabling AHC merging"));
  EXPECT_NE(std::string::npos, log.find("fastcluster failed with status 5"));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), singletons);
}

}  // namespace
}  // namespace voxtrel
