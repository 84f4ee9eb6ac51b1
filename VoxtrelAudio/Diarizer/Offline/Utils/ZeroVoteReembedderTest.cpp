/*
 * Table tests for ZeroVoteReembedder: run detection over vote rows and speaker counts, and
 * centroid assignment with its ways of failing.
 */
#include "VoxtrelAudio/Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voxtrel {
namespace {

using FrameRun = ZeroVoteReembedder::Run;

TEST(ZeroVoteReembedderTest, DetectRuns) {
  const std::vector<double> none = {0.0, 0.0};
  const std::vector<double> voted = {0.0, 0.5};
  struct Case {
    const char* name;
    std::vector<int> counts;
    std::vector<std::vector<double>> votes;
    double frameDuration;
    double minDuration;
    std::vector<FrameRun> expected;
  };
  // In the first case, the voted frame 2, the count-0 frame 3 and the count-2 frame 6 split the
  // frames into [0, 2), [4, 6) and [7, 9). In "short runs dropped" [0, 2) lasts 1.0 s and stays,
  // while [3, 4) lasts 0.5 s and goes. With a single vote row, only frame 0 is scanned.
  const Case cases[] = {
      {"runs split by votes and counts",
       {1, 1, 1, 0, 1, 1, 2, 1, 1},
       {none, none, voted, none, none, none, none, none, none},
       0.5,
       0.0,
       {{0, 2}, {4, 6}, {7, 9}}},
      {"short runs dropped", {1, 1, 0, 1}, {none, none, none, none}, 0.5, 1.0, {{0, 2}}},
      {"run at exactly the minimum kept", {1, 1}, {none, none}, 0.25, 0.5, {{0, 2}}},
      {"only frames with both rows", {1, 1, 1}, {none}, 0.5, 0.0, {{0, 1}}},
      {"non-positive frame duration", {1, 1}, {none, none}, 0.0, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected,
              ZeroVoteReembedder::detectRuns(c.counts, c.votes, c.frameDuration, c.minDuration));
  }
}

TEST(ZeroVoteReembedderTest, Assignment) {
  const std::vector<std::vector<double>> centroids = {{1.0, 0.0}, {0.0, 2.0}, {0.0, 1.0}};
  // Centroids (0, 2) and (0, 1) point the same way, so both score 3 / √9.01 against (0.1, 3), and
  // the tie goes to index 1. Centroid 0 has norm 1, so its cosine is 0.1 / √9.01.
  const auto winner = ZeroVoteReembedder::assignment({0.1, 3.0}, centroids);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(1, winner->centroidIndex) << "first of two equal maxima";
  ASSERT_EQ(3u, winner->cosines.size());
  EXPECT_NEAR(0.1 / std::sqrt(9.01), winner->cosines[0], 1e-15);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> embedding;
    std::vector<std::vector<double>> centroids;
  };
  // The zero-embedding and zero-centroid cases fail through the NaN cosine, not through an
  // explicit check.
  const Case failures[] = {
      {"empty embedding", {}, centroids},
      {"no centroids", {1.0, 0.0}, {}},
      {"non-finite value", {nan, 1.0}, centroids},
      {"length mismatch", {1.0, 0.0}, {{1.0, 0.0}, {1.0}}},
      {"zero embedding", {0.0, 0.0}, centroids},
      {"zero centroid", {1.0, 0.0}, {{0.0, 0.0}}},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZeroVoteReembedder::assignment(c.embedding, c.centroids).has_value());
  }
}

}  // namespace
}  // namespace voxtrel
