#pragma once
// Centroid-linkage agglomerative clustering of n points of d dimensions, as a plain C-style
// routine. Cluster dissimilarity is the squared Euclidean distance of the centroids. The work is
// O(n²) time for usual data and O(n·d) memory: a candidate heap and a linked list of active
// nodes replace the full distance matrix.
//
// `input` holds n rows of d values. `output` receives n − 1 rows of four values, in merge order:
// the two merged node indices (smaller first; 0 … n − 1 are the points, n + k is the cluster made
// by row k), the centroid distance (square root of the dissimilarity) and the new cluster's size.
// Reentrant; no shared state.

#include <cstddef>

// Status codes of the routine.
enum FastClusterStatus {
  FASTCLUSTER_OK = 0,
  FASTCLUSTER_INVALID_ARGUMENT = 1,
  FASTCLUSTER_SIZE_OUT_OF_RANGE = 2,
  FASTCLUSTER_OUTPUT_TOO_SMALL = 3,
  FASTCLUSTER_ALLOCATION_FAILED = 4,
  FASTCLUSTER_NUMERIC_FAILURE = 5,
  FASTCLUSTER_UNKNOWN_FAILURE = 255,
};

extern "C" int fastcluster_compute_centroid_linkage(const double* input, std::size_t n,
                                                    std::size_t d, double* output,
                                                    std::size_t outputCapacity);
