/*
 * Tests OfflineReconstruction on hand-built segmentation outputs. windowWeights fills a frames ×
 * local-speakers matrix with 1.0 wherever an Activity says a speaker talks. singleWindow wraps one
 * such matrix as a single window at offset 0, and configWith sets the minimum segment duration on
 * the default config. The cases cover voting across overlapping windows, speaker-count rounding
 * and limiting, quality as the share of voted frames, and re-embedding with a working and a
 * failing embedder. They also cover the merge gap and degenerate inputs that give no segments.
 */
#include "VoxtrelAudio/Diarizer/Offline/Utils/OfflineReconstruction.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

using Rows = std::vector<std::vector<float>>;

// One window of `frames` frames in which each listed local speaker is active on [from, to).
struct Activity {
  int speaker;
  int from;
  int to;
};

// Speaker indexes and [from, to) must lie inside the matrix; every other cell stays 0.
Rows windowWeights(int frames, int speakers, const std::vector<Activity>& activity) {
  Rows rows(static_cast<std::size_t>(frames),
            std::vector<float>(static_cast<std::size_t>(speakers), 0.0f));
  for (const auto& a : activity) {
    for (int h = a.from; h < a.to; ++h) {
      rows[static_cast<std::size_t>(h)][static_cast<std::size_t>(a.speaker)] = 1.0f;
    }
  }
  return rows;
}

SegmentationOutput singleWindow(int frames, double frameDuration, Rows weights) {
  SegmentationOutput output;
  output.numChunks = 1;
  output.numFrames = frames;
  // Three local speakers, matching the width windowWeights is given in these tests.
  output.numSpeakers = 3;
  output.frameDuration = frameDuration;
  output.chunkOffsets = {0.0};
  output.speakerWeights = {std::move(weights)};
  return output;
}

OfflineDiarizerConfig configWith(double minSegment) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.minSegmentDurationSeconds = minSegment;
  return config;
}

TEST(OfflineReconstructionTest, OverlappingWindowsVoteForSpeakerCountAndClusters) {
  // Five 10 s windows at a 2 s hop, 589 frames each: two local speakers talk throughout the
  // first two windows, one throughout the other three.
  SegmentationOutput segmentation;
  segmentation.numChunks = 5;
  segmentation.numFrames = 589;
  // 589 frames span exactly the 10 s window, so d = 10/589 s.
  segmentation.frameDuration = 10.0 / 589.0;
  segmentation.chunkOffsets = {0.0, 2.0, 4.0, 6.0, 8.0};
  for (int k = 0; k < 5; ++k) {
    segmentation.speakerWeights.push_back(
        windowWeights(589, 3,
                      k < 2 ? std::vector<Activity>{{0, 0, 589}, {1, 0, 589}}
                            : std::vector<Activity>{{0, 0, 589}}));
  }
  // In windows 0 and 1, local speakers 0 and 1 are clusters 0 and 1. In windows 2–4, local speaker
  // 0 is cluster 1.
  const std::vector<std::vector<int>> clusters = {
      {0, 1, -2}, {0, 1, -2}, {1, -2, -2}, {1, -2, -2}, {1, -2, -2}};
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
  // Two clusters, so C = 2 and the count limit is min(numSpeakers, 2).
  const auto votes = reconstruction.vote(segmentation, clusters, 2);
  ASSERT_EQ(1061u, votes.speakerCount.size());  // ⌈(8 + 10) ÷ d⌉

  // 9 s lies on frame 530 (9 × 58.9 = 530.1), which all five windows reach. Cluster 0 gets 1 vote
  // from each of windows 0 and 1, so 2; cluster 1 gets 1 from each window, so 5. Both average 1,
  // weight 7 over 5 hits rounds to 1, and cluster 1 leads.
  const std::size_t everywhere = 530;  // 9 s: inside all five windows, weight 7 over 5 hits
  EXPECT_EQ(1, votes.speakerCount[everywhere]);
  EXPECT_EQ((std::vector<double>{2.0, 5.0}), votes.votes[everywhere]);
  EXPECT_EQ((std::vector<double>{1.0, 1.0}), votes.averagedVotes[everywhere]);
  EXPECT_EQ(std::vector<int>{1}, votes.frameClusters[everywhere]);

  // Frame 10 is reached only by window 0: weight 2 over 1 hit, tied votes of 1, so index order 0,
  // 1.
  EXPECT_EQ(2, votes.speakerCount[10]);  // only the first window
  EXPECT_EQ((std::vector<int>{0, 1}), votes.frameClusters[10]);
  // The last window maps h to round(471.2 + h), so h = 588 lands on 1059 and frame 1060 gets no
  // hit.
  EXPECT_EQ(1, votes.speakerCount[1059]);  // only the last window
  EXPECT_EQ(0, votes.speakerCount[1060]);  // past the last frame: no window reaches it
  EXPECT_TRUE(votes.frameClusters[1060].empty());
}

TEST(OfflineReconstructionTest, SpeakerCountRoundsHalfToEvenAndIsLimited) {
  struct Case {
    std::vector<float> first;
    std::vector<float> second;
    int expected;
  };
  // Each case's weights sum over two hits; the third is limited by the 3 clusters passed to vote.
  const Case cases[] = {
      {{1, 1, 0, 0}, {1, 1, 1, 0}, 2},  // 2.5 → 2
      {{1, 1, 1, 0}, {1, 1, 1, 1}, 3},  // 3.5 → 4, limited to 3 clusters
      {{0, 0, 0, 0}, {1, 0, 0, 0}, 0},  // 0.5 → 0
      {{1, 0, 0, 0}, {1, 1, 0, 0}, 2},  // 1.5 → 2
  };
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
  for (const auto& c : cases) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 4;
    segmentation.frameDuration = 1.0;
    // Both windows sit at offset 0 with one frame, so they share global frame 0.
    segmentation.chunkOffsets = {0.0, 0.0};
    segmentation.speakerWeights = {{c.first}, {c.second}};
    // Empty hardClusters: both windows use the all −2 row and vote for no cluster.
    const auto votes = reconstruction.vote(segmentation, {}, 3);
    ASSERT_EQ(1u, votes.speakerCount.size());
    EXPECT_EQ(c.expected, votes.speakerCount[0]);
    // No window voted, so the frame takes slots in index order.
    EXPECT_EQ(static_cast<std::size_t>(c.expected), votes.frameClusters[0].size());
  }
}

// Frames 0–4 average a vote of 1 and frames 5–9 a vote of 0, so the mean over the ten frames of S1
// is 0.5.
TEST(OfflineReconstructionTest, QualityIsTheShareOfVotedFrames) {
  // Speaker 0 (cluster 0) talks in frames 0–4, speaker 1 (no cluster) in frames 5–9: the count
  // stays 1 and the unvoted half falls to S1 by index order.
  const auto segmentation = singleWindow(10, 0.1, windowWeights(10, 3, {{0, 0, 5}, {1, 5, 10}}));
  const OfflineReconstruction reconstruction(configWith(0.5));
  // One centroid, so the segment carries that centroid as its embedding.
  const auto segments = reconstruction.buildSegments(segmentation, {{0, -2, -2}}, {{0.5, 0.25}});
  ASSERT_EQ(1u, segments.size());
  EXPECT_EQ("S1", segments[0].speakerId);
  EXPECT_FLOAT_EQ(0.0f, segments[0].startTimeSeconds);
  EXPECT_FLOAT_EQ(1.0f, segments[0].endTimeSeconds);
  EXPECT_FLOAT_EQ(0.5f, segments[0].qualityScore);
  EXPECT_EQ((std::vector<float>{0.5f, 0.25f}), segments[0].embedding);
}

// The same activity as the quality test, but frames 5–9 are re-embedded instead of falling to
// cluster 0.
TEST(OfflineReconstructionTest, ZeroVoteStretchesAreReembedded) {
  const auto segmentation = singleWindow(10, 0.1, windowWeights(10, 3, {{0, 0, 5}, {1, 5, 10}}));
  // Orthogonal centroids. The test expects the returned {0.1, 0.9} to be assigned to the second
  // one, S2.
  const std::vector<std::vector<double>> centroids = {{1.0, 0.0}, {0.0, 1.0}};
  auto config = configWith(0.3);
  config.zeroVoteReembed.enabled = true;
  const OfflineReconstruction reconstruction(config);

  std::vector<std::pair<double, double>> calls;
  const auto segments = reconstruction.buildSegments(
      segmentation, {{0, -2, -2}}, centroids, [&](double start, double end) {
        calls.emplace_back(start, end);
        return std::optional<std::vector<float>>({0.1f, 0.9f});
      });
  // Only frames 5–9 lack votes, so one call for 0.5 s to 1.0 s.
  ASSERT_EQ(1u, calls.size());
  EXPECT_DOUBLE_EQ(0.5, calls[0].first);
  EXPECT_DOUBLE_EQ(1.0, calls[0].second);
  ASSERT_EQ(2u, segments.size());
  EXPECT_EQ("S1", segments[0].speakerId);
  EXPECT_FLOAT_EQ(0.5f, segments[0].endTimeSeconds);
  EXPECT_EQ("S2", segments[1].speakerId);
  EXPECT_FLOAT_EQ(0.5f, segments[1].startTimeSeconds);
  // No window voted for cluster 1 on those frames, so its averaged votes, and the quality, are 0.
  EXPECT_FLOAT_EQ(0.0f, segments[1].qualityScore) << "no window voted for S2 there";

  ::testing::internal::CaptureStderr();
  const auto kept = reconstruction.buildSegments(
      segmentation, {{0, -2, -2}}, centroids,
      [](double, double) { return std::optional<std::vector<float>>(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("Zero-vote re-embed [0.50s\u20131.00s]: embedding failed; keeping tie-break "
                     "assignment"));
  ASSERT_EQ(1u, kept.size());
  // Frames 5–9 keep the tie-break cluster 0, so the whole second merges into one S1 segment.
  EXPECT_EQ("S1", kept[0].speakerId);
}

TEST(OfflineReconstructionTest, MergeGapUsesTheLargerOfGapAndMinDurationOff) {
  // Cluster 0 talks in frames 0–7 and 11–19: a 0.3 s gap.
  const auto segmentation = singleWindow(20, 0.1, windowWeights(20, 3, {{0, 0, 8}, {0, 11, 20}}));
  struct Case {
    double minDurationOff;
    std::size_t segments;
  };
  // With minDurationOff 0 only minGapDurationSeconds sets the threshold, and the default is
  // expected to split at 0.3 s. With 0.5 the gap is bridged.
  for (const Case c : {Case{0.0, 2}, Case{0.5, 1}}) {
    auto config = configWith(0.5);
    config.segmentation.minDurationOff = c.minDurationOff;
    const OfflineReconstruction reconstruction(config);
    EXPECT_EQ(c.segments,
              reconstruction.buildSegments(segmentation, {{0, -2, -2}}, {{1.0}}).size());
  }
}

// Each mutated field trips the guard at the top of buildSegments; the unmodified base is the
// control.
TEST(OfflineReconstructionTest, NothingToReconstruct) {
  const OfflineReconstruction reconstruction(configWith(0.0));
  const auto base = singleWindow(10, 0.1, windowWeights(10, 3, {{0, 0, 10}}));
  struct Case {
    const char* name;
    SegmentationOutput segmentation;
  };
  auto noChunks = base;
  noChunks.numChunks = 0;
  auto noFrames = base;
  noFrames.numFrames = 0;
  auto zeroDuration = base;
  zeroDuration.frameDuration = 0.0;
  auto negativeDuration = base;
  // A negative duration is rejected the same way as zero.
  negativeDuration.frameDuration = -0.1;
  for (const Case& c : {Case{"no windows", noChunks}, Case{"no frames", noFrames},
                        Case{"zero frame duration", zeroDuration},
                        Case{"negative frame duration", negativeDuration}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(reconstruction.buildSegments(c.segmentation, {{0, -2, -2}}, {{1.0}}).empty());
  }
  // The base input gives one segment, so the empty results above come from the guard alone.
  EXPECT_EQ(1u, reconstruction.buildSegments(base, {{0, -2, -2}}, {{1.0}}).size());
}

}  // namespace
}  // namespace voxtrel
