/*
 * Groups the score rows by window index and runs a maximum-score Hungarian matching on each group
 * separately. Each row's matched column is written back at the row's original position. A row
 * without a match, or without a window index, keeps −2.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

#include <map>

#include "VoxtrelAudio/Diarizer/HungarianAssignment.h"

namespace voxtrel {

std::vector<int> ConstrainedClusterAssignment::assign(
    const std::vector<std::vector<double>>& scores, const std::vector<int>& chunkIndices) {
  std::vector<int> assignment(scores.size(), -2);
  std::map<int, std::vector<std::size_t>> rowsOfChunk;
  // Rows past the end of chunkIndices join no group and so keep −2.
  for (std::size_t row = 0; row < scores.size() && row < chunkIndices.size(); ++row) {
    rowsOfChunk[chunkIndices[row]].push_back(row);
  }
  for (const auto& [chunk, rows] : rowsOfChunk) {
    std::vector<std::vector<double>> group;
    group.reserve(rows.size());
    for (const std::size_t row : rows) {
      group.push_back(scores[row]);
    }
    const std::vector<int> columns = HungarianAssignment::maxScoreAssignment(group);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A negative column from the matching, meaning the row got no cluster, is stored as −2.
      assignment[rows[i]] = columns[i] < 0 ? -2 : columns[i];
    }
  }
  return assignment;
}

}  // namespace voxtrel
