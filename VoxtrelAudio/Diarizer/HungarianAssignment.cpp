/*
 * Turns a rectangular score table into a zero-padded square integer cost matrix, hands it to
 * solve, then cuts the result back to the real rows, with padding columns shown as −1. solve is
 * the shortest-augmenting-path Hungarian method. It keeps row potentials u and column potentials
 * v, and each outer pass adds one row to the matching. Neither function keeps state between calls.
 */
#include "VoxtrelAudio/Diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voxtrel {

namespace {

// 2^61 − 1 marks a column with no slack yet. Capped costs of at most 2^40 stay far below it.
constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;
// Costs are kept far below the infinity so that sums of potentials cannot overflow.
constexpr double kCostLimit = 1099511627776.0;  // 2^40
// Scores are scaled by 10^6 and rounded, so two scores closer than 5 × 10^-7 become equal costs.
constexpr double kCostScale = 1000000.0;

}  // namespace

std::vector<int> HungarianAssignment::solve(const std::vector<std::int64_t>& costSquare, int n) {
  if (n <= 0) {
    return {};
  }
  const auto size = static_cast<std::size_t>(n);
  // 1-based rows and columns; column 0 is the virtual start of each augmenting path.
  std::vector<std::int64_t> u(size + 1, 0);
  // v holds column potentials. rowOfColumn[j] is the row matched to column j, with 0 meaning free.
  // way[j] is the column before j on the current path. slack[j] is the least reduced cost to j
  // from the rows visited so far, and used marks visited columns.
  std::vector<std::int64_t> v(size + 1, 0);
  std::vector<std::size_t> rowOfColumn(size + 1, 0);
  std::vector<std::size_t> way(size + 1, 0);
  std::vector<std::int64_t> slack(size + 1);
  std::vector<char> used(size + 1);
  for (std::size_t row = 1; row <= size; ++row) {
    // The new row is parked on virtual column 0, so the search grows out from it.
    rowOfColumn[0] = row;
    std::size_t column = 0;
    std::fill(slack.begin(), slack.end(), kInfinity);
    std::fill(used.begin(), used.end(), 0);
    // Works like Dijkstra: each pass visits one column, relaxes slack through that column's row,
    // and moves on to the unvisited column of least slack.
    do {
      used[column] = 1;
      const std::size_t current = rowOfColumn[column];
      std::int64_t delta = kInfinity;
      std::size_t nextColumn = 0;
      for (std::size_t j = 1; j <= size; ++j) {
        if (used[j]) {
          continue;
        }
        // The potentials keep u + v ≤ cost, so this reduced cost is never negative.
        const std::int64_t reduced = costSquare[(current - 1) * size + (j - 1)] - u[current] - v[j];
        if (reduced < slack[j]) {
          slack[j] = reduced;
          way[j] = column;
        }
        // The strict < keeps the lowest column among equal slacks, which is the tie rule the tests
        // check.
        if (slack[j] < delta) {
          delta = slack[j];
          nextColumn = j;
        }
      }
      // Visited rows rise and visited columns fall by delta, so the tree's edges keep zero reduced
      // cost. Unvisited slacks drop by delta, which brings nextColumn to zero.
      for (std::size_t j = 0; j <= size; ++j) {
        if (used[j]) {
          u[rowOfColumn[j]] += delta;
          v[j] -= delta;
        } else {
          slack[j] -= delta;
        }
      }
      column = nextColumn;
    } while (rowOfColumn[column] != 0);
    // Walks `way` back to column 0, moving each row on the path one column along, so the matching
    // grows by one.
    do {
      const std::size_t previous = way[column];
      rowOfColumn[column] = rowOfColumn[previous];
      column = previous;
    } while (column != 0);
  }
  std::vector<int> columnOfRow(size, -1);
  for (std::size_t j = 1; j <= size; ++j) {
    if (rowOfColumn[j] != 0) {
      columnOfRow[rowOfColumn[j] - 1] = static_cast<int>(j - 1);
    }
  }
  return columnOfRow;
}

std::vector<int> HungarianAssignment::maxScoreAssignment(
    const std::vector<std::vector<double>>& scores) {
  const std::size_t rows = scores.size();
  if (rows == 0) {
    return {};
  }
  // The column count comes from the first row alone; every row is expected to have the same
  // length.
  const std::size_t columns = scores.front().size();
  if (columns == 0) {
    return std::vector<int>(rows, -1);
  }
  bool anyFinite = false;
  double highest = 0.0;
  double lowest = 0.0;
  for (const auto& row : scores) {
    for (const double score : row) {
      if (!std::isfinite(score)) {
        continue;
      }
      // highest and lowest cover finite scores only; the first finite score sets both.
      highest = anyFinite ? std::max(highest, score) : score;
      lowest = anyFinite ? std::min(lowest, score) : score;
      anyFinite = true;
    }
  }
  // Non-finite scores become one below the lowest finite score, so they rank under every finite
  // one. If none is finite they become −1 and highest stays 0.
  const double replacement = anyFinite ? lowest - 1.0 : -1.0;
  const std::size_t n = std::max(rows, columns);
  // Padding cells cost 0, the same as the highest real score.
  std::vector<std::int64_t> cost(n * n, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const double score = std::isfinite(scores[r][c]) ? scores[r][c] : replacement;
      // cost = (highest − score) × 10^6, rounded and capped at 2^40. For example, highest 0.9 and
      // score 0.8 give 100000. Scores more than about 1.1 × 10^6 below the best all tie at the
      // cap.
      const double scaled = std::min(std::round((highest - score) * kCostScale), kCostLimit);
      cost[r * n + c] = static_cast<std::int64_t>(scaled);
    }
  }
  std::vector<int> assignment = solve(cost, static_cast<int>(n));
  // Drops the padding rows. A real row matched to a padding column (index ≥ columns) had no real
  // column left, so it becomes −1.
  assignment.resize(rows);
  for (int& column : assignment) {
    if (column >= static_cast<int>(columns)) {
      column = -1;
    }
  }
  return assignment;
}

}  // namespace voxtrel
