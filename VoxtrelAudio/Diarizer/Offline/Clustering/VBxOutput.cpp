/*
 * Counts the speakers of a VBx result in two ways: by mixture weights above the epsilon, and by
 * the distinct arg-max columns of the posterior rows, which falls back to the weight count when no
 * row yields one.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxOutput.h"

#include <set>

namespace voxtrel {

int VBxOutput::activeClusterCount() const {
  if (pi.empty()) {
    return numClusters;
  }
  int count = 0;
  for (const double weight : pi) {
    if (weight > activeClusterEpsilon) {
      ++count;
    }
  }
  return count;
}

int VBxOutput::assignedClusterCount() const {
  std::set<std::size_t> speakers;
  for (const auto& row : gamma) {
    if (row.empty()) {
      continue;
    }
    // The strict comparison starting at column 0 keeps the first of tied maxima.
    std::size_t best = 0;
    for (std::size_t s = 1; s < row.size(); ++s) {
      if (row[s] > row[best]) {
        best = s;
      }
    }
    speakers.insert(best);
  }
  if (speakers.empty()) {
    return activeClusterCount();
  }
  return static_cast<int>(speakers.size());
}

}  // namespace voxtrel
