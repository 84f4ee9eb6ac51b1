/*
 * Table-driven checks of a timeline with fixed padding and duration limits. Each case feeds a
 * sequence of steps and compares the segments every update reports, then slot 0's final lists. It
 * also checks which finalized frames still answer probability queries. A step expected to throw
 * must leave the timeline's snapshot exactly as before. Finalized values are gathered in a local
 * history so stored probabilities can be compared frame by frame.
 */
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace voxtrel {
namespace {

// One slot of 0.08 s frames: onset 0.5, offset 0.35, pads 2 and 3, turns of at least 5 frames,
// gaps of at most 6 bridged (a kept turn spans at least 10 padded frames).
DiarizerTimelineConfig edgeConfig(int numSpeakers = 1,
                                  std::optional<int> maxStoredFrames = std::nullopt) {
  // A 10–20 turn pads to 8–23.
  return DiarizerTimelineConfig::make(numSpeakers, 0.08f, 0.5f, 0.35f, 2, 3, 5, 6,
                                      DiarizerActivityType::sigmoids, maxStoredFrames, true);
}

struct Run {
  int from;  // first frame at `value`
  int to;    // one past the last
  float value;
};

// `count` frames of one slot at 0.1 except for the runs.
std::vector<float> frames(int count, std::vector<Run> runs = {}) {
  // Runs index values directly, so with two slots a run covers interleaved elements of both slots.
  std::vector<float> values(count, 0.1f);
  for (const auto& run : runs) {
    for (int f = run.from; f < run.to; ++f) {
      values[f] = run.value;
    }
  }
  return values;
}

struct Span {
  std::int64_t start;
  std::int64_t end;
  bool finalized;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << "[" << span.start << ", " << span.end << (span.finalized ? ") final" : ")");
}

std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
  std::vector<Span> result;
  for (const auto& segment : segments) {
    result.push_back({segment.startFrame, segment.endFrame, segment.isFinalized});
  }
  return result;
}

struct Step {
  std::vector<float> finalized;
  std::vector<float> tentative;
  bool finalizeAfter = false;
  std::optional<DiarizerTimelineErrorCase> throws;
  // Segments the step's update must report; updateTentative holds the tentative ones.
  std::vector<Span> updateFinalized;
  std::vector<Span> updateTentative;
};

struct EdgeCase {
  std::string name;
  DiarizerTimelineConfig config;
  std::vector<Step> steps;
  // Slot 0's lists at the end.
  std::vector<Span> finalizedList;
  std::vector<Span> tentativeList;
  // Finalized frames still answering `probability`.
  std::int64_t storedFrames;
};

// ctest names each case by its printed value (a case name of its own would leave the value's
// text in the ctest name).
void PrintTo(const EdgeCase& edgeCase, std::ostream* out) {
  *out << edgeCase.name;
}

// Everything a snapshot exposes, used to prove a failed call changed nothing.
struct State {
  std::vector<float> finalized;
  std::vector<float> tentative;
  std::int64_t cursor;
  std::vector<SegmentScratch> scratches;
  std::vector<std::vector<Span>> lists;
  bool operator==(const State&) const = default;
};

State stateOf(const DiarizerTimeline& timeline) {
  const auto snapshot = timeline.takeSnapshot();
  State state{snapshot.finalizedPredictions,
              snapshot.tentativePredictions,
              snapshot.numFinalizedFrames,
              snapshot.scratches,
              {}};
  for (const auto& [slot, speaker] : snapshot.speakers) {
    state.lists.push_back(spans(speaker.finalizedSegments));
    state.lists.push_back(spans(speaker.tentativeSegments));
  }
  return state;
}

class DiarizerTimelineEdgeTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(DiarizerTimelineEdgeTest, SegmentsListsAndStoredFrames) {
  const EdgeCase& c = GetParam();
  DiarizerTimeline timeline(c.config);
  // Finalize turns look-ahead into finalized frames, so the step's tentative values are appended
  // after it.
  std::vector<float> history;  // every finalized value in order
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.throws) {
      const State before = stateOf(timeline);
      try {
        timeline.addPredictions(step.finalized, step.tentative);
        ADD_FAILURE() << "no error";
      } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(*step.throws, error.code());
      }
      EXPECT_EQ(before, stateOf(timeline));
      continue;
    }
    const auto update = timeline.addPredictions(step.finalized, step.tentative);
    EXPECT_EQ(step.updateFinalized, spans(update.finalizedSegments));
    EXPECT_EQ(step.updateTentative, spans(update.tentativeSegments));
    history.insert(history.end(), step.finalized.begin(), step.finalized.end());
    if (step.finalizeAfter) {
      timeline.finalize();
      history.insert(history.end(), step.tentative.begin(), step.tentative.end());
    }
  }

  // Speakers stay once created; a slot that never had a segment has none.
  const auto speakers = timeline.speakers();
  const auto speaker = speakers.find(0);
  EXPECT_EQ(c.finalizedList, speaker == speakers.end()
                                 ? std::vector<Span>{}
                                 : spans(speaker->second->finalizedSegments()));
  EXPECT_EQ(c.tentativeList, speaker == speakers.end()
                                 ? std::vector<Span>{}
                                 : spans(speaker->second->tentativeSegments()));
  EXPECT_EQ(!c.finalizedList.empty() || !c.tentativeList.empty(), timeline.hasSegments());

  const int slots = c.config.numSpeakers;
  // Example: OnlyLatestFramesStored gives 30 + 8 + 5 = 43 frames; with 12 stored, frames 31 to 42
  // answer.
  const auto total = static_cast<std::int64_t>(history.size()) / slots;
  ASSERT_EQ(total, timeline.numFinalizedFrames());
  // Probes from −1 through total, so both out-of-range ends must give NaN.
  for (std::int64_t f = -1; f <= total; ++f) {
    for (int s = 0; s < slots; ++s) {
      const float value = timeline.probability(s, f);
      if (f >= total - c.storedFrames && f >= 0 && f < total) {
        EXPECT_EQ(history[f * slots + s], value) << "frame " << f;
      } else {
        EXPECT_TRUE(std::isnan(value)) << "frame " << f;
      }
    }
  }
}

// Ten frames at 0.6: long enough to keep, padded to 8–23.
const Run kTurn{10, 20, 0.6f};

// Four frames (10–14) is under the 5-frame minimum and is dropped. Turns ending at 20 and starting
// at 26 bridge into 8–39. At threshold equality, neither 0.5 starts a turn nor 0.35 ends one,
// giving 8–28. Look-ahead frames 22–30 pad to 20–33; the next chunk replaces that look-ahead and
// removes the segment. Two-slot values 20–60 cover frames 10–29 of both slots, giving an open
// 8–33. Seven or three values over two slots throw. In the last case, single-frame bursts after
// the first chunk are under the minimum, so nothing new appears.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DiarizerTimelineEdgeTest,
    testing::Values(
        EdgeCase{"TurnFinalizedWithinFortyFrameChunk",
                 edgeConfig(),
                 {{frames(40, {kTurn}), {}, false, {}, {{8, 23, true}}, {}}},
                 {{8, 23, true}},
                 {},
                 40},
        EdgeCase{"TurnPendingInThirtyFrameChunkThenFinalizedBySilence",
                 edgeConfig(),
                 {{frames(30, {kTurn}), {}, false, {}, {}, {{8, 23, false}}},
                  {frames(10), {}, false, {}, {{8, 23, true}}, {}}},
                 {{8, 23, true}},
                 {},
                 40},
        EdgeCase{"FourFrameTurnDropped",
                 edgeConfig(),
                 {{frames(40, {{10, 14, 0.6f}}), {}, false, {}, {}, {}}},
                 {},
                 {},
                 40},
        EdgeCase{"TurnsSixFramesApartMerge",
                 edgeConfig(),
                 {{frames(60, {kTurn, {26, 36, 0.6f}}), {}, false, {}, {{8, 39, true}}, {}}},
                 {{8, 39, true}},
                 {},
                 60},
        EdgeCase{"TurnsTwentyFramesApartStaySeparate",
                 edgeConfig(),
                 {{frames(70, {kTurn, {40, 50, 0.6f}}),
                   {},
                   false,
                   {},
                   {{8, 23, true}, {38, 53, true}},
                   {}}},
                 {{8, 23, true}, {38, 53, true}},
                 {},
                 70},
        EdgeCase{"ThresholdEqualityNeitherStartsNorEnds",
                 edgeConfig(),
                 {{frames(40, {{5, 10, 0.5f}, {10, 15, 0.6f}, {15, 25, 0.35f}}),
                   {},
                   false,
                   {},
                   {{8, 28, true}},
                   {}}},
                 {{8, 28, true}},
                 {},
                 40},
        EdgeCase{"TrailingTurnKeptUnfinalizedByFinalize",
                 edgeConfig(),
                 {{frames(30, {{20, 30, 0.6f}}), {}, true, {}, {}, {{18, 33, false}}}},
                 {{18, 33, false}},
                 {},
                 30},
        EdgeCase{"TrailingTurnInLookAheadBecomesStoredFramesOnFinalize",
                 edgeConfig(),
                 {{frames(20), frames(10, {{2, 10, 0.6f}}), true, {}, {}, {{20, 33, false}}}},
                 {{20, 33, false}},
                 {},
                 30},
        EdgeCase{"LookAheadReplacedByNextChunk",
                 edgeConfig(),
                 {{frames(20), frames(10, {{2, 10, 0.6f}}), false, {}, {}, {{20, 33, false}}},
                  {frames(10), frames(5), false, {}, {}, {}}},
                 {},
                 {},
                 30},
        EdgeCase{"MisalignedCountsLeaveTimelineUnchanged",
                 edgeConfig(2),
                 {{frames(60, {{20, 60, 0.6f}}),
                   frames(6),
                   false,
                   {},
                   {},
                   {{8, 33, false}, {8, 33, false}}},
                  {frames(7),
                   {},
                   false,
                   DiarizerTimelineErrorCase::misalignedFinalizedPredictions,
                   {},
                   {}},
                  {frames(4),
                   frames(3),
                   false,
                   DiarizerTimelineErrorCase::misalignedTentativePredictions,
                   {},
                   {}}},
                 {},
                 {{8, 33, false}},
                 30},
        EdgeCase{"NoStoredFramesWithMaxZero",
                 edgeConfig(1, 0),
                 {{frames(40, {kTurn}), frames(5), true, {}, {{8, 23, true}}, {}}},
                 {{8, 23, true}},
                 {},
                 0},
        EdgeCase{"OnlyLatestFramesStored",
                 edgeConfig(1, 12),
                 {{frames(30, {{3, 9, 0.9f}}), {}, false, {}, {{1, 12, true}}, {}},
                  {frames(8, {{1, 2, 0.7f}}), frames(5, {{0, 1, 0.8f}}), true, {}, {}, {}}},
                 {{1, 12, true}},
                 {},
                 12}));

}  // namespace
}  // namespace voxtrel
