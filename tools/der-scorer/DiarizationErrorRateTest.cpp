// The error rate on small hand-made cases whose answer is known, and the speaker mapping.

#include "tools/der-scorer/DiarizationErrorRate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mervane::tools {
namespace {

// One hand-made scoring case. `total` is the expected referenceSeconds, and the expected mapping
// is compared whole.
struct ScoreCase {
  std::string name;
  std::vector<SpeakerTurn> reference;
  std::vector<SpeakerTurn> hypothesis;
  double collar;
  // Expected seconds.
  double total, miss, falseAlarm, confusion;
  std::map<std::string, std::string> mapping;
};

// Each case in Cases runs as its own test.
class DiarizationErrorRateTest : public testing::TestWithParam<ScoreCase> {};

// gtest prints a failing case by its name instead of its bytes.
void PrintTo(const ScoreCase& c, std::ostream* out) {
  *out << c.name;
}

TEST_P(DiarizationErrorRateTest, SplitsTheErrorIntoItsParts) {
  const ScoreCase& c = GetParam();
  const DiarizationErrorRate score = scoreDiarization(c.reference, c.hypothesis, c.collar);
  EXPECT_NEAR(score.referenceSeconds, c.total, 1e-9);
  EXPECT_NEAR(score.missSeconds, c.miss, 1e-9);
  EXPECT_NEAR(score.falseAlarmSeconds, c.falseAlarm, 1e-9);
  EXPECT_NEAR(score.confusionSeconds, c.confusion, 1e-9);
  // The expected rate is rebuilt from the expected parts, so it also checks rate() against the
  // summed fields.
  EXPECT_NEAR(score.rate(), (c.miss + c.falseAlarm + c.confusion) / c.total, 1e-9);
  EXPECT_EQ(score.mapping, c.mapping);
}

// Two back-to-back turns that touch at 10 s.
const std::vector<SpeakerTurn> kTwoTurns{{"A", 0, 10}, {"B", 10, 20}};

// In MappingThatGreedyMisses, A-x shares 6 s while A-y plus B-x share 5 + 5 = 10 s. The 0–6 s
// piece is therefore confusion. In LateBoundaryWithinCollar the collars remove 0.25 + 0.5 + 0.25 s
// of reference, leaving 19 s. In FalseAlarmOutsideCollar, y's turn is scored only from 10.25 to
// 11, giving 0.75 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationErrorRateTest,
    testing::Values(
        ScoreCase{"PerfectUnderOtherNames",
                  kTwoTurns,
                  {{"x", 0, 10}, {"y", 10, 20}},
                  0,
                  20,
                  0,
                  0,
                  0,
                  {{"A", "x"}, {"B", "y"}}},
        ScoreCase{"EndMissed", {{"A", 0, 10}}, {{"x", 0, 8}}, 0, 10, 2, 0, 0, {{"A", "x"}}},
        ScoreCase{"SpeechWhereThereIsNone",
                  {{"A", 0, 10}},
                  {{"x", 0, 10}, {"x", 12, 15}},
                  0,
                  10,
                  0,
                  3,
                  0,
                  {{"A", "x"}}},
        ScoreCase{"OneSpeakerForTwo", kTwoTurns, {{"x", 0, 20}}, 0, 20, 0, 0, 10, {{"A", "x"}}},
        ScoreCase{"NothingFound", kTwoTurns, {}, 0, 20, 20, 0, 0, {}},
        // 5 s of overlap count for both speakers; one of them is missed there.
        ScoreCase{"OverlapHalfFound",
                  {{"A", 0, 10}, {"B", 5, 15}},
                  {{"x", 0, 10}},
                  0,
                  20,
                  10,
                  0,
                  0,
                  {{"A", "x"}}},
        ScoreCase{"OverlapBothFound",
                  {{"A", 0, 10}, {"B", 5, 15}},
                  {{"y", 5, 15}, {"x", 0, 10}},
                  0,
                  20,
                  0,
                  0,
                  0,
                  {{"A", "x"}, {"B", "y"}}},
        // Matching A with x first (6 s together) leaves B with nothing; A-y and B-x match 10 s.
        ScoreCase{"MappingThatGreedyMisses",
                  {{"A", 0, 11}, {"B", 11, 16}},
                  {{"x", 0, 6}, {"y", 6, 11}, {"x", 11, 16}},
                  0,
                  16,
                  0,
                  0,
                  6,
                  {{"A", "y"}, {"B", "x"}}},
        ScoreCase{"RepeatedTurnsOfOneSpeakerCountOnce",
                  {{"A", 0, 10}, {"A", 5, 15}},
                  {{"x", 0, 15}, {"x", 0, 5}},
                  0,
                  15,
                  0,
                  0,
                  0,
                  {{"A", "x"}}},
        // A boundary 0.2 s late: 0.2 s of confusion, or nothing within a 0.25 s collar, which
        // also leaves 0.25 s out at each end of both turns.
        ScoreCase{"LateBoundary",
                  kTwoTurns,
                  {{"x", 0, 10.2}, {"y", 10.2, 20}},
                  0,
                  20,
                  0,
                  0,
                  0.2,
                  {{"A", "x"}, {"B", "y"}}},
        ScoreCase{"LateBoundaryWithinCollar",
                  kTwoTurns,
                  {{"x", 0, 10.2}, {"y", 10.2, 20}},
                  0.25,
                  19,
                  0,
                  0,
                  0,
                  {{"A", "x"}, {"B", "y"}}},
        ScoreCase{"FalseAlarmOutsideCollar",
                  {{"A", 0, 10}},
                  {{"x", 0, 10}, {"y", 10, 11}},
                  0.25,
                  9.5,
                  0,
                  0.75,
                  0,
                  {{"A", "x"}}},
        ScoreCase{"ExtraHypothesisSpeakerInOverlap",
                  {{"A", 0, 10}},
                  {{"x", 0, 10}, {"y", 4, 6}},
                  0,
                  10,
                  0,
                  2,
                  0,
                  {{"A", "x"}}}));

// With no reference speaker the assignment is skipped. The hypothesis still adds its 1 s as false
// alarm, while referenceSeconds stays 0, so rate() is NaN.
TEST(DiarizationErrorRateNoReference, RateIsUndefined) {
  const DiarizationErrorRate score = scoreDiarization({}, {{"x", 0, 1}});
  EXPECT_EQ(score.referenceSeconds, 0);
  EXPECT_NEAR(score.falseAlarmSeconds, 1, 1e-12);
  EXPECT_TRUE(std::isnan(score.rate()));
}

}  // namespace
}  // namespace mervane::tools
