#pragma once
// Maximum-score matching of rows to columns (each column used at most once), solved as a
// minimum-cost square assignment with the Hungarian method in O(n³). Stateless.

#include <cstdint>
#include <vector>

namespace voxtrel {

class HungarianAssignment {
 public:
  // Column of each row (rows × columns, every row of equal length), or −1 for a row left
  // without a column. Non-finite scores count as worse than every finite one.
  static std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

  // Minimum-cost assignment of an n × n row-major cost matrix: the column of each row.
  static std::vector<int> solve(const std::vector<std::int64_t>& costSquare, int n);
};

}  // namespace voxtrel
