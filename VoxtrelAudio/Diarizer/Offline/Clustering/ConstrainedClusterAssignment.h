#pragma once
// Per-window matching of local speakers to clusters: within one analysis window no two local
// speakers share a cluster, and speakers beyond the cluster count stay without one. Stateless.

#include <vector>

namespace voxtrel {

class ConstrainedClusterAssignment {
 public:
  // `scores`: one row per embedding, one column per centroid; `chunkIndices`: the window of each
  // row. Result: a centroid index per row, or −2 for no cluster.
  static std::vector<int> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<int>& chunkIndices);
};

}  // namespace voxtrel
