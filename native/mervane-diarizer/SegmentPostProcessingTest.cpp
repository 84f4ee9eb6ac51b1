/*
 * Checks reportedSegments on overlap shapes, on clipping at the end of the audio, on both quality
 * rules, and on the label that is kept apart.
 */
#include "SegmentPostProcessing.h"

#include <gtest/gtest.h>

namespace mervane::diarizer {
namespace {

TEST(SegmentPostProcessingTest, ASpeakerNeverOverlapsItself) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<Segment> reported;
  };
  // Each case gives an input and the expected output. At 60000 ms, the audio is long enough that
  // no case is clipped, and every quality is 1.0, so only the spans are compared. In the chain
  // case, the third segment joins because it overlaps the already extended 0 to 3000 ms segment.
  const Case cases[] = {
      {"overlapping, as after re-identification",
       {{"S1", 12880, 14720, 1.0}, {"S2", 13000, 14000, 1.0}, {"S1", 14400, 15680, 1.0}},
       {{"S1", 12880, 15680, 1.0}, {"S2", 13000, 14000, 1.0}}},
      {"nested",
       {{"S1", 15920, 18240, 1.0}, {"S1", 16400, 17200, 1.0}},
       {{"S1", 15920, 18240, 1.0}}},
      {"touching, out of order",
       {{"S2", 1000, 2000, 1.0}, {"S2", 0, 1000, 1.0}},
       {{"S2", 0, 2000, 1.0}}},
      {"a chain joined through its middle",
       {{"S1", 0, 1000, 1.0}, {"S1", 900, 3000, 1.0}, {"S1", 2500, 4000, 1.0}},
       {{"S1", 0, 4000, 1.0}}},
      {"a gap of 1 ms keeps them apart",
       {{"S1", 0, 1000, 1.0}, {"S1", 1001, 2000, 1.0}},
       {{"S1", 0, 1000, 1.0}, {"S1", 1001, 2000, 1.0}}},
      {"other speakers overlap freely",
       {{"S1", 0, 2000, 1.0}, {"S2", 500, 2500, 1.0}, {"S3", 500, 600, 1.0}},
       {{"S1", 0, 2000, 1.0}, {"S2", 500, 2500, 1.0}, {"S3", 500, 600, 1.0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reported, reportedSegments(c.segments, 60000, JoinedQuality::lowest)) << c.name;
  }
}

TEST(SegmentPostProcessingTest, NothingReachesPastTheEndOfTheAudio) {
  // A 30 s recording and a padding of 1e30 s, saturated by the timeline.
  const std::vector<Segment> segments{
      {"S1", 0, 1000, 1.0}, {"S2", 29000, 10737458176, 1.0}, {"S3", 30000, 31000, 1.0}};
  // S3 starts exactly at 30000 ms, the end of the audio, and is dropped. S2 is clipped to 30000
  // ms.
  EXPECT_EQ((std::vector<Segment>{{"S1", 0, 1000, 1.0}, {"S2", 29000, 30000, 1.0}}),
            reportedSegments(segments, 30000, JoinedQuality::durationWeighted));
}

TEST(SegmentPostProcessingTest, JoinedQualityIsWeightedOfflineAndTheLowestLive) {
  // The two segments overlap from 500 to 1000 ms, yet the second part's full 2500 ms still counts
  // in the weighting.
  const std::vector<Segment> segments{{"S1", 0, 1000, 1.0}, {"S1", 500, 3000, 0.5}};
  const auto weighted = reportedSegments(segments, 60000, JoinedQuality::durationWeighted);
  ASSERT_EQ(1u, weighted.size());
  EXPECT_EQ(3000, weighted[0].endMs);
  // (1000 + 1250) / 3500 is about 0.643.
  EXPECT_DOUBLE_EQ((1000 * 1.0 + 2500 * 0.5) / 3500, weighted[0].qualityScore);
  // The lowest rule keeps 0.5, the smaller of the two scores.
  EXPECT_EQ((std::vector<Segment>{{"S1", 0, 3000, 0.5}}),
            reportedSegments(segments, 60000, JoinedQuality::lowest));
}

TEST(SegmentPostProcessingTest, SpeechOfUnknownSpeakersStaysApart) {
  // The two unverified segments overlap from 1000 to 2000 ms but stay separate. The live-1 pair
  // joins and takes quality 0.0 under the lowest rule.
  const std::vector<Segment> segments{{"live-unverified", 0, 2000, 1.0},
                                      {"live-unverified", 1000, 3000, 1.0},
                                      {"live-1", 0, 1000, 1.0},
                                      {"live-1", 500, 1500, 0.0}};
  // The output follows sorted start order, with ties kept in input order. Both segments at 0 come
  // first, and the joined live-1 entry stays ahead of the unverified segment that starts at 1000.
  EXPECT_EQ((std::vector<Segment>{{"live-unverified", 0, 2000, 1.0},
                                  {"live-1", 0, 1500, 0.0},
                                  {"live-unverified", 1000, 3000, 1.0}}),
            reportedSegments(segments, 60000, JoinedQuality::lowest, "live-unverified"));
}

}  // namespace
}  // namespace mervane::diarizer
