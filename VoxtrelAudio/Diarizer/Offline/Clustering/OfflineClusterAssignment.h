#pragma once
// The clustering phase's steps around VBx: choice of training embeddings, speaker centroids,
// cosine scores, the assignment of every embedding to a centroid and the window × local-speaker
// cluster table that reconstruction reads. Pure functions; none throws.
//
// Embedding vectors are the 256-value speaker embeddings widened to Double. Assignment lists hold
// a centroid index per embedding, or −2 for no cluster.

#include <map>
#include <optional>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxOutput.h"
#include "VoxtrelAudio/Diarizer/Offline/Extraction/TimedEmbedding.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationOutput.h"

namespace voxtrel {

using EmbeddingVectors = std::vector<std::vector<double>>;

struct CentroidSet {
  EmbeddingVectors centroids;
  // Cluster number (VBx speaker or AHC label) → centroid index.
  std::map<int, int> mapping;
};

// Indices of the embeddings whose values are all finite; all indices when none is.
std::vector<int> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

// Centroids from re-clustering, else from the VBx posteriors of the active speakers, else from
// the AHC labels; nothing when there is no training embedding or nothing usable.
std::optional<CentroidSet> computeCentroids(const EmbeddingVectors& trainingEmbeddings,
                                            const VBxOutput& vbxOutput,
                                            const std::vector<int>& initialClusters);
// Mean of each label's members, labels ascending; nothing unless there is one label per vector.
std::optional<CentroidSet> computeCentroidsFromClusters(const EmbeddingVectors& embeddings,
                                                        const std::vector<int>& clusters);
// The mean of all vectors, or nothing without vectors.
EmbeddingVectors computeFallbackCentroids(const EmbeddingVectors& embeddings);
// computeCentroids, falling back to the mean of all embeddings when it yields no centroid.
EmbeddingVectors resolveCentroids(const EmbeddingVectors& allEmbeddings,
                                  const EmbeddingVectors& trainingEmbeddings,
                                  const VBxOutput& vbxOutput,
                                  const std::vector<int>& initialClusters);

// Cosine of every embedding with every centroid (embeddings × centroids); 0 for unequal lengths.
EmbeddingVectors centroidScores(const EmbeddingVectors& embeddingFeatures,
                                const EmbeddingVectors& centroids);
// Nearest centroid by cosine (first maximum; 0 without centroids).
std::vector<int> assignEmbeddings(const EmbeddingVectors& embeddingFeatures,
                                  const EmbeddingVectors& centroids);
// Per-window matching when `constrainedAssignment` is on, VBx was not re-clustered and there are
// at least two centroids; otherwise nearest centroid.
std::vector<int> assignAllEmbeddings(const EmbeddingVectors& embeddingFeatures,
                                     const std::vector<int>& chunkIndices,
                                     const EmbeddingVectors& centroids, bool constrainedAssignment,
                                     bool wasAdjusted);

// numChunks × numSpeakers table of centroid indices, −2 where no cluster is known.
std::vector<std::vector<int>> buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, int clusterCount);

}  // namespace voxtrel
