/*
 * Tests the clustering-phase helpers on small hand-built inputs whose expected values can be
 * checked by arithmetic. It covers training selection, the three centroid sources with their
 * fallbacks, cosine scores and nearest-centroid choice, the per-window constrained matching, the
 * mode choice of assignAllEmbeddings and the chunk × speaker table. Each test case is independent
 * and uses only the public functions of the header plus ConstrainedClusterAssignment.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/OfflineClusterAssignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

namespace voxtrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a TimedEmbedding with only chunk, speaker and values set; values default to empty, which
// is enough where only the indices are read, as in the chunk-table test.
TimedEmbedding timed(int chunk, int speaker, std::vector<float> values = {}) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256 = std::move(values);
  return e;
}

// Shapes are asserted before the loops so that a size mismatch stops the comparison before
// indexing out of range; the 1e-12 tolerance absorbs rounding in means such as 2/3.
void expectVectorsNear(const EmbeddingVectors& expected, const EmbeddingVectors& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(expected[i].size(), actual[i].size());
    for (std::size_t j = 0; j < expected[i].size(); ++j) {
      EXPECT_NEAR(expected[i][j], actual[i][j], 1e-12) << i << "," << j;
    }
  }
}

TEST(OfflineClusterAssignmentTest, TrainingSelectionSkipsNonFiniteEmbeddings) {
  // Only the second embedding holds a NaN, so indices 0 and 2 are kept; the all-zero third vector
  // counts because only finiteness matters.
  EXPECT_EQ((std::vector<int>{0, 2}),
            selectTrainingEmbeddings(
                {timed(0, 0, {1.0f, 2.0f}), timed(0, 1, {1.0f, kNaN}), timed(1, 0, {0.0f, 0.0f})}));
  // No embedding is finite here (NaN, infinity), so every index is returned.
  EXPECT_EQ((std::vector<int>{0, 1}),
            selectTrainingEmbeddings({timed(0, 0, {kNaN}), timed(0, 1, {INFINITY, 1.0f})}));
  EXPECT_TRUE(selectTrainingEmbeddings({}).empty());
}

TEST(OfflineClusterAssignmentTest, CentroidSources) {
  const EmbeddingVectors training = {{1.0, 0.0}, {0.0, 1.0}, {2.0, 2.0}};
  VBxOutput vbx;
  vbx.gamma = {{1.0, 0.0}, {0.5, 0.5}, {0.0, 1.0}};
  vbx.pi = {0.6, 0.4};
  vbx.numClusters = 2;
  const std::vector<int> ahc = {1, 0, 1};

  EXPECT_FALSE(computeCentroids({}, vbx, ahc).has_value());

  // Weighted means with the gamma columns as weights: speaker 0 has weights 1, 0.5, 0, giving (1,
  // 0.5) / 1.5 = (2/3, 1/3); speaker 1 has 0, 0.5, 1, giving (2, 2.5) / 1.5 = (4/3, 5/3).
  const auto posterior = computeCentroids(training, vbx, ahc);
  ASSERT_TRUE(posterior.has_value());
  expectVectorsNear({{2.0 / 3.0, 1.0 / 3.0}, {4.0 / 3.0, 5.0 / 3.0}}, posterior->centroids);

  // With pi 0 for speaker 0 only speaker 1 is active, so there is one centroid and VBx speaker 1
  // maps to centroid index 0.
  VBxOutput oneActive = vbx;
  oneActive.pi = {0.0, 1.0};
  const auto single = computeCentroids(training, oneActive, ahc);
  expectVectorsNear({{4.0 / 3.0, 5.0 / 3.0}}, single->centroids);
  EXPECT_EQ(0, single->mapping.at(1));

  // Both priors are tiny, so no speaker is active and the AHC labels {1, 0, 1} are used: label 0
  // is (0, 1) alone, label 1 is the mean of (1, 0) and (2, 2) = (1.5, 1), in ascending label
  // order.
  VBxOutput noneActive = vbx;
  noneActive.pi = {1e-9, 1e-8};
  expectVectorsNear({{0.0, 1.0}, {1.5, 1.0}},
                    computeCentroids(training, noneActive, ahc)->centroids);
  // Two labels for three embeddings is a count mismatch, so no centroid set is produced.
  EXPECT_FALSE(computeCentroids(training, noneActive, {0, 1}).has_value());

  // A re-clustered VBx output supplies its own centroids, which win over the posteriors and
  // labels.
  VBxOutput adjusted = vbx;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9.0, 9.0}};
  expectVectorsNear({{9.0, 9.0}}, computeCentroids(training, adjusted, ahc)->centroids);

  // Both calls end in the fallback: the mean of the four vectors is (4/4, 4/4) = (1, 1). The
  // second has no training embeddings at all.
  const EmbeddingVectors all = {{1.0, 0.0}, {0.0, 1.0}, {2.0, 2.0}, {1.0, 1.0}};
  expectVectorsNear({{1.0, 1.0}}, resolveCentroids(all, training, noneActive, {0, 1}));
  expectVectorsNear({{1.0, 1.0}}, resolveCentroids(all, {}, vbx, ahc));
  EXPECT_TRUE(computeFallbackCentroids({}).empty());
}

TEST(OfflineClusterAssignmentTest, ScoresAndNearestCentroid) {
  const EmbeddingVectors centroids = {{2.0, 0.0}, {0.0, 3.0}};
  const EmbeddingVectors embeddings = {{1.0, 1.0}, {0.0, 0.0}, {1.0, 2.0, 3.0}, {-1.0, 0.1}};
  const auto scores = centroidScores(embeddings, centroids);
  // Worked values: (1, 1)·(2, 0) = 2 over √2·2 gives √0.5; the zero vector and the three-value
  // vector score 0; (−1, 0.1) against (2, 0) gives −2 / (2√1.01).
  expectVectorsNear({{std::sqrt(0.5), std::sqrt(0.5)},
                     {0.0, 0.0},
                     {0.0, 0.0},
                     {-1.0 / std::sqrt(1.01), 0.1 / std::sqrt(1.01)}},
                    scores);
  // Ties go to the first centroid, as for (1, 1); zero scores also give 0; only (−1, 0.1) prefers
  // centroid 1.
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), assignEmbeddings(embeddings, centroids));
  EXPECT_EQ((std::vector<int>{0, 0}), assignEmbeddings({{NAN, 1.0}, {1.0}}, centroids));
  // Without centroids every embedding still gets index 0.
  EXPECT_EQ((std::vector<int>{0, 0}), assignEmbeddings({{1.0}, {2.0}}, {}));
}

TEST(OfflineClusterAssignmentTest, ConstrainedAssignmentMatchesWithinWindows) {
  struct Case {
    const char* name;
    EmbeddingVectors scores;
    std::vector<int> chunks;
    std::vector<int> expected;
  };
  // Worked totals for the first case: speaker 0 → 0 and 1 → 1 scores 0.9 + 0.1 = 1.0, the swap
  // scores 0.8 + 0.85 = 1.65, so {1, 0}. In the last case window 2 holds embeddings 0 and 2 (0.9 +
  // 0.6 beats 0.1 + 0.7), while embedding 1 is alone in window 1.
  const Case cases[] = {
      {"best total in one window", {{0.9, 0.8}, {0.85, 0.1}}, {0, 0}, {1, 0}},
      {"separate windows may share", {{0.9, 0.8}, {0.85, 0.1}}, {0, 1}, {0, 0}},
      {"third speaker gets none", {{0.9, 0.1}, {0.2, 0.8}, {0.5, 0.5}}, {4, 4, 4}, {0, 1, -2}},
      {"windows interleaved", {{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.6}}, {2, 1, 2}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, ConstrainedClusterAssignment::assign(c.scores, c.chunks));
  }
}

TEST(OfflineClusterAssignmentTest, AssignmentModeFollowsConfigAndReclustering) {
  // Two speakers of window 0 both nearest to centroid 0.
  const EmbeddingVectors embeddings = {{1.0, 0.0}, {1.0, 0.3}};
  const EmbeddingVectors centroids = {{1.0, 0.0}, {0.0, 1.0}};
  const std::vector<int> chunks = {0, 0};
  struct Case {
    bool constrained;
    bool adjusted;
    std::size_t centroidCount;
    std::vector<int> expected;
  };
  // Only the first case meets all three conditions (constrained on, not adjusted, two centroids);
  // each other case turns off one and falls back to the nearest centroid.
  const Case cases[] = {
      {true, false, 2, {0, 1}},
      {false, false, 2, {0, 0}},
      {true, true, 2, {0, 0}},
      {true, false, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    // Takes the first centroidCount centroids, so the one-centroid case keeps only (1, 0).
    const EmbeddingVectors used(centroids.begin(),
                                centroids.begin() + static_cast<std::ptrdiff_t>(c.centroidCount));
    EXPECT_EQ(c.expected, assignAllEmbeddings(embeddings, chunks, used, c.constrained, c.adjusted));
  }
}

TEST(OfflineClusterAssignmentTest, ChunkTableKeepsOnlyValidCells) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 2;
  segmentation.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {timed(0, 1), timed(1, 2), timed(2, 0),
                                                  timed(1, 0), timed(0, 3), timed(1, 1)};
  // Cells traced: (0, 1) → 1 and (1, 2) → 0 are kept; chunk 2 and speaker 3 are out of range; −2
  // stays −2; (1, 1) → 2 is dropped because clusterCount is 2.
  const std::vector<int> assignments = {1, 0, 1, -2, 0, 2};
  const std::vector<std::vector<int>> expected = {{-2, 1, -2}, {-2, -2, 0}};
  EXPECT_EQ(expected, buildChunkAssignments(segmentation, embeddings, assignments, 2));
}

}  // namespace
}  // namespace voxtrel
