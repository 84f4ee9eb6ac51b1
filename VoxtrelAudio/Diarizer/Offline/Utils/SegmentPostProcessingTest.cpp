/*
 * Tests the offline reconstruction steps on small hand-built segments: merging same-speaker
 * neighbours, sanitizing, scaling quality after trimming, sweeping frame clusters into segments,
 * averaging speaker embeddings and making segment ids. The helpers build each segment with a fresh
 * id and reduce results to speaker, start and end spans, so most comparisons ignore ids, quality
 * and embeddings. Each reconstruction starts from the default config with only the minimum segment
 * duration, exclusivity and minDurationOn changed. Table-driven tests wrap each case in
 * SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include "VoxtrelAudio/Diarizer/Offline/Utils/OfflineReconstruction.h"

namespace voxtrel {
namespace {

// Every call draws a new id, so two segments with equal times are never equal under
// TimedSpeakerSegment's operator==. This is why the tests compare spans instead of whole segments.
TimedSpeakerSegment segment(const char* speaker, float start, float end, float quality = 1.0f,
                            std::vector<float> embedding = {}) {
  TimedSpeakerSegment s;
  s.id = TimedSpeakerSegment::newId();
  s.speakerId = speaker;
  s.startTimeSeconds = start;
  s.endTimeSeconds = end;
  s.qualityScore = quality;
  s.embedding = std::move(embedding);
  return s;
}

// Holds only the fields the tests compare; the operator<< below lets gtest print a mismatched span
// readably.
struct Span {
  std::string speaker;
  float start;
  float end;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << span.speaker << " [" << span.start << ", " << span.end << "]";
}

// Keeps the input order, so every expectation built from spans also checks the order of the
// output.
std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<Span> result;
  for (const auto& s : segments) {
    result.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  }
  return result;
}

// minSegment feeds embedding.minSegmentDurationSeconds and minOn feeds segmentation.minDurationOn;
// minOn defaults to 0 so that it stays out of the threshold.
OfflineReconstruction reconstruction(double minSegment, bool exclusive, double minOn = 0.0) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.minSegmentDurationSeconds = minSegment;
  config.postProcessing.exclusiveSegments = exclusive;
  config.segmentation.minDurationOn = minOn;
  return OfflineReconstruction(config);
}

TEST(SegmentPostProcessingTest, MergeJoinsOnlyStartOrderNeighboursOfOneSpeaker) {
  const auto steps = reconstruction(1.0, true);
  struct Case {
    const char* name;
    std::vector<TimedSpeakerSegment> input;
    std::vector<Span> expected;
  };
  // In "another speaker between" the two S1 segments are 0.05 s apart, under the 0.1 gap, yet stay
  // apart because S2 starts between them. "small gap" gives its input out of order and expects one
  // sorted, merged span. In "gap too large" the 0.2 s gap exceeds 0.1. With overlaps, the merged
  // end is the largest end: 6, not the 3 of the middle segment.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"another speaker between",
       {segment("S1", 0.0f, 1.0f), segment("S2", 0.5f, 2.0f), segment("S1", 1.05f, 3.0f)},
       {{"S1", 0.0f, 1.0f}, {"S2", 0.5f, 2.0f}, {"S1", 1.05f, 3.0f}}},
      {"small gap", {segment("S1", 2.05f, 4.0f), segment("S1", 0.0f, 2.0f)}, {{"S1", 0.0f, 4.0f}}},
      {"gap too large",
       {segment("S1", 0.0f, 2.0f), segment("S1", 2.2f, 4.0f)},
       {{"S1", 0.0f, 2.0f}, {"S1", 2.2f, 4.0f}}},
      {"overlap merges and keeps the larger end",
       {segment("S2", 0.0f, 5.0f), segment("S2", 1.0f, 3.0f), segment("S2", 4.0f, 6.0f)},
       {{"S2", 0.0f, 6.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the largest gap in seconds that still merges.
    EXPECT_EQ(c.expected, spans(steps.mergeSegments(c.input, 0.1)));
  }
}

// The expected quality weights each quality by its duration: (2·0.9 + 1.95·0.3) / 3.95 ≈ 0.604.
// The merged segment keeps the first segment's embedding and gets an id of its own.
TEST(SegmentPostProcessingTest, MergedQualityIsDurationWeighted) {
  const auto steps = reconstruction(1.0, true);
  const auto first = segment("S1", 0.0f, 2.0f, 0.9f, {1.0f, 2.0f});
  const auto second = segment("S1", 2.05f, 4.0f, 0.3f, {5.0f, 5.0f});
  const auto merged = steps.mergeSegments({first, second}, 0.1);
  ASSERT_EQ(1u, merged.size());
  const double d1 = 2.0;
  // Takes the duration from the same float literals widened to double, so the expectation carries
  // the same float rounding as the segment times instead of using an exact 1.95.
  const double d2 = static_cast<double>(4.0f) - 2.05f;
  EXPECT_FLOAT_EQ(static_cast<float>((d1 * 0.9f + d2 * 0.3f) / (d1 + d2)), merged[0].qualityScore);
  EXPECT_EQ(first.embedding, merged[0].embedding);
  EXPECT_NE(first.id, merged[0].id);
  EXPECT_NE(second.id, merged[0].id);

  // Zero durations: plain mean of the qualities.
  const auto points =
      steps.mergeSegments({segment("S1", 1.0f, 1.0f, 0.2f), segment("S1", 1.0f, 1.0f, 0.6f)}, 0.1);
  // Both durations are zero, so each quality gets equal weight: (0.2 + 0.6) / 2 = 0.4.
  EXPECT_FLOAT_EQ(0.4f, points.at(0).qualityScore);
}

TEST(SegmentPostProcessingTest, SanitizeDropsShortSegmentsAndRemovesOverlaps) {
  struct Case {
    const char* name;
    double minSegment;
    bool exclusive;
    double minOn;
    std::vector<TimedSpeakerSegment> input;
    std::vector<Span> expected;
  };
  // When exclusive, each later segment starts no earlier than the previous end: S2 [0.5, 2]
  // becomes [1, 2] and S1 [1.05, 3] becomes [2, 3]. A segment inside another, like S2 [1, 3]
  // within [0, 5], disappears. A trimmed remainder of 0.5 s falls under the 1.0 s minimum. The
  // threshold is the larger of the two minimums, so with 0.5 and 2.0 the 1.5 s segment goes.
  const Case cases[] = {
      {"overlaps trimmed",
       1.0,
       true,
       0.0,
       {segment("S1", 0.0f, 1.0f), segment("S2", 0.5f, 2.0f), segment("S1", 1.05f, 3.0f)},
       {{"S1", 0.0f, 1.0f}, {"S2", 1.0f, 2.0f}, {"S1", 2.0f, 3.0f}}},
      {"overlaps kept when not exclusive",
       1.0,
       false,
       0.0,
       {segment("S1", 0.0f, 1.0f), segment("S2", 0.5f, 2.0f)},
       {{"S1", 0.0f, 1.0f}, {"S2", 0.5f, 2.0f}}},
      {"covered segment dropped",
       0.5,
       true,
       0.0,
       {segment("S1", 0.0f, 5.0f), segment("S2", 1.0f, 3.0f), segment("S3", 4.0f, 7.0f)},
       {{"S1", 0.0f, 5.0f}, {"S3", 5.0f, 7.0f}}},
      {"remainder too short",
       1.0,
       true,
       0.0,
       {segment("S1", 0.0f, 2.0f), segment("S2", 1.0f, 2.5f)},
       {{"S1", 0.0f, 2.0f}}},
      {"minDurationOn wins when larger",
       0.5,
       true,
       2.0,
       {segment("S1", 0.0f, 1.5f), segment("S2", 3.0f, 6.0f)},
       {{"S2", 3.0f, 6.0f}}},
      {"sorted by start",
       0.1,
       true,
       0.0,
       {segment("S2", 3.0f, 4.0f), segment("S1", 0.0f, 1.0f)},
       {{"S1", 0.0f, 1.0f}, {"S2", 3.0f, 4.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = reconstruction(c.minSegment, c.exclusive, c.minOn);
    EXPECT_EQ(c.expected, spans(steps.sanitize(c.input)));
  }
}

TEST(SegmentPostProcessingTest, TrimmedQualityShrinksWithTheKeptShare) {
  const auto steps = reconstruction(0.5, true);
  const auto result =
      steps.excludeOverlaps({segment("S1", 0.0f, 2.0f, 0.8f), segment("S2", 1.0f, 5.0f, 0.8f)});
  ASSERT_EQ(2u, result.size());
  EXPECT_FLOAT_EQ(0.8f, result[0].qualityScore);
  EXPECT_FLOAT_EQ(0.8f * 3.0f / 4.0f, result[1].qualityScore);
}

TEST(SegmentPostProcessingTest, SweepTurnsFrameClustersIntoSegments) {
  const auto steps = reconstruction(0.0, false);
  OfflineReconstruction::FrameVotes votes;
  votes.frameDuration = 0.5;
  // Frames: {0}, {0, 1}, {1}, {}, {1}
  votes.frameClusters = {{0}, {0, 1}, {1}, {}, {1}};
  votes.averagedVotes = {{1.0, 0.0}, {0.5, 1.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}};
  const std::vector<std::vector<double>> centroids = {{1.0, 2.0}, {3.0, 4.0}};
  auto segments = steps.sweep(votes, centroids);
  // The test does not assert the order sweep returns, so sorting by start pins each expected
  // segment to an index.
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  ASSERT_EQ(3u, segments.size());
  EXPECT_EQ((Span{"S1", 0.0f, 1.0f}), spans(segments)[0]);
  EXPECT_FLOAT_EQ(0.75f, segments[0].qualityScore);
  EXPECT_EQ((std::vector<float>{1.0f, 2.0f}), segments[0].embedding);
  EXPECT_EQ((Span{"S2", 0.5f, 1.5f}), spans(segments)[1]);
  EXPECT_FLOAT_EQ(0.5f, segments[1].qualityScore);
  EXPECT_EQ((Span{"S2", 2.0f, 2.5f}), spans(segments)[2]);
  EXPECT_EQ((std::vector<float>{3.0f, 4.0f}), segments[2].embedding);

  // A cluster without centroid gets zeros of the first centroid's length.
  votes.frameClusters = {{2}, {}, {}, {}, {}};
  const auto unknown = steps.sweep(votes, centroids);
  ASSERT_EQ(1u, unknown.size());
  EXPECT_EQ("S3", unknown[0].speakerId);
  EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), unknown[0].embedding);
}

// Embeddings are averaged per speaker: S1 gets ({1, 2} + {3, 0}) / 2 = {2, 1}, and S2 keeps its
// one embedding. No segments give an empty database.
TEST(SegmentPostProcessingTest, SpeakerDatabaseAveragesEmbeddings) {
  EXPECT_TRUE(OfflineReconstruction::buildSpeakerDatabase({}).empty());
  const auto database = OfflineReconstruction::buildSpeakerDatabase(
      {segment("S1", 0, 1, 1, {1.0f, 2.0f}), segment("S2", 1, 2, 1, {4.0f, 4.0f}),
       segment("S1", 2, 3, 1, {3.0f, 0.0f})});
  ASSERT_EQ(2u, database.size());
  EXPECT_EQ((std::vector<float>{2.0f, 1.0f}), database.at("S1"));
  EXPECT_EQ((std::vector<float>{4.0f, 4.0f}), database.at("S2"));
}

// Checks the UUID text layout: 36 characters, a hyphen after the first 8 hex digits, and the
// version digit 4 at index 14.
TEST(SegmentPostProcessingTest, SegmentIdsAreFreshUuids) {
  const std::string a = TimedSpeakerSegment::newId();
  const std::string b = TimedSpeakerSegment::newId();
  EXPECT_NE(a, b);
  ASSERT_EQ(36u, a.size());
  EXPECT_EQ('-', a[8]);
  EXPECT_EQ('4', a[14]);
}

}  // namespace
}  // namespace voxtrel
