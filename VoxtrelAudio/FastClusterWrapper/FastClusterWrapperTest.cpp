/*
 * Tests the C clustering routine: status codes for bad or trivial arguments, the NaN report, two
 * hand-checked trees, and row-by-row agreement with the naive O(n³) reference on random unit
 * vectors.
 */
#include "VoxtrelAudio/FastClusterWrapper/FastClusterWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VoxtrelAudio/FastClusterWrapper/NaiveCentroidLinkage.h"

namespace voxtrel {
namespace {

// Expected statuses are raw numbers that match FastClusterStatus values 0 to 3.
TEST(FastClusterWrapperTest, StatusCodesForBadArguments) {
  std::vector<double> input(8, 0.0);
  std::vector<double> output(16, -7.0);
  struct Case {
    const char* name;
    const double* input;
    std::size_t n;
    std::size_t d;
    double* output;
    std::size_t capacity;
    int status;
  };
  // 2^31 is the smallest value the routine rejects for n and for d.
  const std::size_t huge = std::size_t{1} << 31;
  const Case cases[] = {
      {"null input", nullptr, 2, 2, output.data(), 16, 1},
      {"null output", input.data(), 2, 2, nullptr, 16, 1},
      {"no points", input.data(), 0, 0, output.data(), 0, 0},
      {"zero dimension", input.data(), 2, 0, output.data(), 16, 1},
      {"too many points", input.data(), huge, 2, output.data(), 16, 2},
      {"dimension too large", input.data(), 2, huge, output.data(), 16, 2},
      {"output too small", input.data(), 4, 2, output.data(), 11, 3},
      {"one point", input.data(), 1, 2, output.data(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status,
              fastcluster_compute_centroid_linkage(c.input, c.n, c.d, c.output, c.capacity));
  }
  // output starts as −7 everywhere; every case here either is rejected or has no merges, so row 0
  // must remain unwritten.
  EXPECT_EQ(-7.0, output[0]) << "no rows are written for the trivial cases";
}

TEST(FastClusterWrapperTest, NaNDistanceIsReported) {
  // Point 0 has a NaN coordinate, so the first distance is NaN and the call returns 5,
  // FASTCLUSTER_NUMERIC_FAILURE.
  const std::vector<double> input = {0.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0};
  std::vector<double> output(4);
  EXPECT_EQ(5, fastcluster_compute_centroid_linkage(input.data(), 2, 2, output.data(), 4));
}

TEST(FastClusterWrapperTest, SmallTreeMergesClosestPairsWithCentroidsAndSizes) {
  // Points on a line: 0, 1, 10, 11.5. Pairs (0,1) and (2,3) merge first, then the two centroids
  // 0.5 and 10.75 meet at 10.25.
  const std::vector<double> input = {0.0, 1.0, 10.0, 11.5};
  std::vector<double> output(12);
  ASSERT_EQ(0, fastcluster_compute_centroid_linkage(input.data(), 4, 1, output.data(), 12));
  // Rows flattened: the second height is √2.25 = 1.5, and the last row joins clusters 4 and 5 into
  // size 4.
  const std::vector<double> expected = {0, 1, 1.0, 2, 2, 3, 1.5, 2, 4, 5, 10.25, 4};
  EXPECT_EQ(expected, output);
}

TEST(FastClusterWrapperTest, IdenticalPointsMergeAtHeightZero) {
  const std::vector<double> input = {0.6, 0.8, 0.6, 0.8};
  std::vector<double> output(4);
  ASSERT_EQ(0, fastcluster_compute_centroid_linkage(input.data(), 2, 2, output.data(), 4));
  // A zero distance is a valid height, not a failure.
  EXPECT_EQ((std::vector<double>{0, 1, 0.0, 2}), output);
}

TEST(FastClusterWrapperTest, MatchesTheNaiveReferenceOnRandomUnitVectors) {
  struct Case {
    std::size_t n;
    std::size_t d;
    unsigned seed;
  };
  // With d = 3 the distance runs entirely through its leftover loop, while d = 8 and 32 use only
  // the four-lane loop.
  for (const Case c : {Case{300, 8, 1}, Case{257, 3, 2}, Case{120, 32, 3}}) {
    SCOPED_TRACE(c.n);
    const auto points = testing::randomUnitVectors(c.n, c.d, c.seed);
    std::vector<double> output(4 * (c.n - 1));
    ASSERT_EQ(0, fastcluster_compute_centroid_linkage(points.data(), c.n, c.d, output.data(),
                                                      output.size()));
    const auto reference = testing::naiveCentroidLinkage(points, c.n, c.d);
    for (std::size_t k = 0; k + 1 < c.n; ++k) {
      // Indices and sizes must match exactly; heights allow a relative 1e-12 because the two
      // implementations sum squared differences in different orders.
      ASSERT_EQ(reference[k][0], output[4 * k]) << "row " << k;
      ASSERT_EQ(reference[k][1], output[4 * k + 1]) << "row " << k;
      ASSERT_NEAR(reference[k][2], output[4 * k + 2], 1e-12 * (1.0 + reference[k][2]));
      ASSERT_EQ(reference[k][3], output[4 * k + 3]) << "row " << k;
    }
  }
}

}  // namespace
}  // namespace voxtrel
