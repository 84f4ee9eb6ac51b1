/*
 * Checks maxScoreAssignment against a table of edge cases, checks solve against brute-force
 * enumeration of every permutation for seeded random matrices up to 6 × 6, and checks that ties go
 * to the lowest column.
 */
#include "VoxtrelAudio/Diarizer/HungarianAssignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace voxtrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HungarianAssignmentTest, MaxScoreAssignmentCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> scores;
    std::vector<int> expected;
  };
  // Greedy would give row 0 the 0.9 and leave row 1 with 0.1 (total 1.0); {1, 0} totals 0.8 + 0.85
  // = 1.65. With three rows, 0.95 + 0.7 = 1.65 beats 0.9 + 0.7 = 1.6, so row 0 is left out. NaN
  // and +∞ both become 0.4 − 1, below every finite score. The ±1e300 case only stays finite
  // because of the cost cap.
  const Case cases[] = {
      {"no rows", {}, {}},
      {"no columns", {{}, {}}, {-1, -1}},
      {"best total beats greedy", {{0.9, 0.8}, {0.85, 0.1}}, {1, 0}},
      {"more rows than columns", {{0.9, 0.1}, {0.8, 0.7}, {0.95, 0.2}}, {-1, 1, 0}},
      {"more columns than rows", {{0.1, 0.2, 0.9}}, {2}},
      {"non-finite is worst", {{kNaN, 0.5}, {0.4, kInf}}, {1, 0}},
      {"all non-finite", {{kNaN, kNaN}, {-kInf, kNaN}}, {0, 1}},
      {"huge scores do not overflow", {{1e300, -1e300}, {-1e300, 1e300}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, HungarianAssignment::maxScoreAssignment(c.scores));
  }
}

TEST(HungarianAssignmentTest, SolveFindsTheMinimumOfEveryPermutation) {
  EXPECT_TRUE(HungarianAssignment::solve({}, 0).empty());
  // The fixed seed makes every run test the same matrices. Values 0..20 on up to 36 cells produce
  // many ties.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> value(0, 20);
  for (int n = 1; n <= 6; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::int64_t> cost(static_cast<std::size_t>(n * n));
      for (auto& c : cost) {
        c = value(random);
      }
      std::vector<int> permutation(static_cast<std::size_t>(n));
      std::iota(permutation.begin(), permutation.end(), 0);
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      // Starting from the sorted identity, next_permutation visits all n! permutations, up to 720
      // for n = 6.
      do {
        std::int64_t total = 0;
        for (int r = 0; r < n; ++r) {
          total += cost[static_cast<std::size_t>(r * n + permutation[static_cast<std::size_t>(r)])];
        }
        best = std::min(best, total);
      } while (std::next_permutation(permutation.begin(), permutation.end()));

      const auto assignment = HungarianAssignment::solve(cost, n);
      std::vector<int> sorted = assignment;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int> identity(static_cast<std::size_t>(n));
      std::iota(identity.begin(), identity.end(), 0);
      // The result must be a permutation before its total is compared. Only the total is compared
      // because ties allow several optimal assignments.
      ASSERT_EQ(identity, sorted) << "a permutation";
      std::int64_t total = 0;
      for (int r = 0; r < n; ++r) {
        total += cost[static_cast<std::size_t>(r * n + assignment[static_cast<std::size_t>(r)])];
      }
      ASSERT_EQ(best, total);
    }
  }
}

TEST(HungarianAssignmentTest, TiesGoToTheLowestColumn) {
  // With all-zero costs every assignment is optimal, so this pins the tie rule: each row takes the
  // lowest free column.
  EXPECT_EQ((std::vector<int>{0, 1}), HungarianAssignment::solve({0, 0, 0, 0}, 2));
  EXPECT_EQ((std::vector<int>{0}), HungarianAssignment::maxScoreAssignment({{0.5, 0.5, 0.5}}));
}

}  // namespace
}  // namespace voxtrel
