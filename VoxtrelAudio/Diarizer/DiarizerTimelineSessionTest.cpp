// Timeline operations beyond adding chunks: slot order of updates, activity, queries, reset,
// rebuild, snapshots and rollback, and placing speakers in slots.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace voxtrel {
namespace {

// Onset 0.5, offset 0.35, two frames of padding before and three after, turns of at least 5
// frames, gaps of up to 6 bridged. Example: a turn over frames 5 to 15 becomes segment 3 to 18.
DiarizerTimelineConfig paddedConfig(int numSpeakers, bool storeSegments = true) {
  return DiarizerTimelineConfig::make(numSpeakers, 0.08f, 0.5f, 0.35f, 2, 3, 5, 6,
                                      DiarizerActivityType::sigmoids, std::nullopt, storeSegments);
}

struct Turn {
  int slot;
  int from;
  // Half-open, like the segment bounds the tests compare.
  int to;  // one past the last frame
};

// Frame-major predictions: 0.6 during the turns, 0.1 elsewhere.
std::vector<float> predictions(int numSpeakers, int frameCount, std::vector<Turn> turns = {}) {
  // Index f * numSpeakers + slot. 0.6 is above onset and 0.1 is below offset, so turns start and
  // end exactly at their bounds.
  std::vector<float> values(static_cast<std::size_t>(numSpeakers * frameCount), 0.1f);
  for (const auto& turn : turns) {
    for (int f = turn.from; f < turn.to; ++f) {
      values[static_cast<std::size_t>(f * numSpeakers + turn.slot)] = 0.6f;
    }
  }
  return values;
}

using Placed = std::tuple<int, std::int64_t, std::int64_t>;

// Drops the finalized flag and activity, so comparisons check only slot and bounds.
std::vector<Placed> placed(const std::vector<DiarizerSegment>& segments) {
  std::vector<Placed> result;
  for (const auto& segment : segments) {
    result.emplace_back(segment.speakerIndex, segment.startFrame, segment.endFrame);
  }
  return result;
}

// Concatenates in the iteration order of speakers(); the expected lists below take that as
// ascending slot.
std::vector<Placed> finalizedOf(const DiarizerTimeline& timeline) {
  std::vector<Placed> result;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const auto list = placed(speaker->finalizedSegments());
    result.insert(result.end(), list.begin(), list.end());
  }
  return result;
}

TEST(DiarizerTimelineSessionTest, UpdateListsSegmentsSlotBySlotInTimeOrder) {
  DiarizerTimeline timeline(paddedConfig(2));
  // Slot 1's turns pad to 3–18 and 38–53, with a 20-frame gap, more than 6, so they stay apart.
  // Slot 0's turn pads to 23–38, yet it is listed first.
  const auto update =
      timeline.addPredictions(predictions(2, 80, {{1, 5, 15}, {0, 25, 35}, {1, 40, 50}}), {});
  EXPECT_EQ((std::vector<Placed>{{0, 23, 38}, {1, 3, 18}, {1, 38, 53}}),
            placed(update.finalizedSegments));
  EXPECT_EQ(0, update.chunkResult.startFrame);
  EXPECT_EQ(80, update.chunkResult.finalizedFrameCount);
  // A call with no finalized frames starts where the 80 earlier frames ended.
  EXPECT_EQ(80, timeline.addPredictions({}, predictions(2, 3)).chunkResult.startFrame);

  // With storeSegments off, segments are still reported in the update, but no speaker is created
  // and nothing is held.
  DiarizerTimeline unstored(paddedConfig(2, false));
  const auto reported = unstored.addPredictions(predictions(2, 80, {{1, 5, 15}}), {});
  EXPECT_EQ((std::vector<Placed>{{1, 3, 18}}), placed(reported.finalizedSegments));
  EXPECT_TRUE(unstored.speakers().empty());
  EXPECT_FALSE(unstored.hasSegments());
}

TEST(DiarizerTimelineSessionTest, ActivityAveragesActiveFramesOfMergedRuns) {
  // No padding, minimum on 0, gaps up to 4 bridged.
  const auto sigmoid = DiarizerTimelineConfig::make(1, 0.08f, 0.5f, 0.35f, 0, 0, 0, 4);
  auto logit = sigmoid;
  logit.activityType = DiarizerActivityType::logits;
  // Two runs two frames apart merge; the 0.2 frames between them end the first run.
  const std::vector<float> values = {0.1f, 0.6f, 0.8f, 0.2f, 0.2f, 0.4f, 0.9f, 0.1f,
                                     0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  DiarizerTimeline sigmoids(sigmoid);
  // Frame 1 starts a run and frame 3, at 0.2 and below 0.35, ends it (run 1–3). Frame 5, at 0.4,
  // is not above 0.5, so frame 6 starts the next run and frame 7 ends it (run 6–7). The 3-frame
  // gap merges them into 1–7.
  const auto a = sigmoids.addPredictions(values, {}).finalizedSegments;
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(1, a[0].startFrame);
  EXPECT_EQ(7, a[0].endFrame);
  EXPECT_FLOAT_EQ((0.6f + 0.8f + 0.9f) / 3, a[0].activity);  // 0.4 starts nothing
  DiarizerTimeline logits(logit);
  const auto b = logits.addPredictions(values, {}).finalizedSegments;
  ASSERT_EQ(1u, b.size());
  // In logit mode each active frame contributes log(p / (1 − p)), then the three are averaged.
  EXPECT_NEAR((std::log(0.6 / 0.4) + std::log(0.8 / 0.2) + std::log(0.9 / 0.1)) / 3, b[0].activity,
              1e-5);
}

TEST(DiarizerTimelineSessionTest, QueriesOfFramesDurationsAndProbabilities) {
  DiarizerTimeline timeline(paddedConfig(2));
  // Six values over two slots make three finalized frames; four tentative values make two more,
  // numbered 3 and 4 after them.
  timeline.addPredictions({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f, 1.0f});
  EXPECT_EQ(3, timeline.numFinalizedFrames());
  EXPECT_EQ(2, timeline.numTentativeFrames());
  EXPECT_EQ(5, timeline.numFrames());
  // 3 frames × 0.08 s; tentative gives 2 × 0.08 s.
  EXPECT_FLOAT_EQ(0.24f, timeline.finalizedDuration());
  EXPECT_FLOAT_EQ(0.16f, timeline.tentativeDuration());
  EXPECT_FLOAT_EQ(0.4f, timeline.duration());
  EXPECT_EQ(2, timeline.speakerCapacity());
  // Slot 1 of frame 1 is element 1 × 2 + 1 = 3, which is 0.4.
  EXPECT_EQ(0.4f, timeline.probability(1, 1));
  EXPECT_EQ(0.7f, timeline.tentativeProbability(0, 3));
  EXPECT_EQ(1.0f, timeline.tentativeProbability(1, 4));
  // NaN for a slot past capacity, a negative slot, and frame 3, which is tentative rather than
  // finalized.
  for (const auto& [slot, frame] : std::vector<std::pair<int, int>>{{2, 0}, {-1, 0}, {0, 3}}) {
    EXPECT_TRUE(std::isnan(timeline.probability(slot, frame)));
  }
  // NaN for slot 2, finalized frame 2, and frame 5, past the last tentative frame.
  for (const auto& [slot, frame] : std::vector<std::pair<int, int>>{{2, 3}, {0, 2}, {0, 5}}) {
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(slot, frame)));
  }
}

TEST(DiarizerTimelineSessionTest, ResetStartsANewSessionKeepingChosenSpeakers) {
  const auto chunk = predictions(2, 60, {{0, 5, 20}, {1, 30, 45}});
  DiarizerTimeline timeline(paddedConfig(2));
  timeline.addPredictions(chunk, {});
  // Slot 0 already has a speaker from the chunk's segments, so this names that same object rather
  // than adding one.
  const auto ann = timeline.upsertSpeaker("Ann", 0);
  const auto before = finalizedOf(timeline);
  ASSERT_EQ(2u, before.size());

  // reset(true) clears frames, predictions and segments but keeps the speaker objects and their
  // names.
  timeline.reset(true);
  EXPECT_EQ(0, timeline.numFrames());
  EXPECT_TRUE(timeline.finalizedPredictions().empty());
  EXPECT_FALSE(timeline.hasSegments());
  ASSERT_EQ(2u, timeline.speakers().size());
  EXPECT_EQ(ann, timeline.speakers().at(0));
  EXPECT_EQ("Ann", ann->name());
  timeline.addPredictions(chunk, {});
  // Frame numbering restarts at 0 after reset, so feeding the same chunk yields identical
  // segments.
  EXPECT_EQ(before, finalizedOf(timeline));

  // Keeps only the speakers the predicate accepts; reset(false) then drops every speaker.
  timeline.resetKeepingSpeakersWhere(
      [](const DiarizerSpeaker& speaker) { return speaker.name() == "Ann"; });
  ASSERT_EQ(1u, timeline.speakers().size());
  EXPECT_EQ(ann, timeline.speakers().at(0));
  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineSessionTest, RebuildRecomputesFromFrameZero) {
  const auto all = predictions(2, 90, {{0, 5, 20}, {1, 30, 45}, {0, 70, 90}});
  const std::vector<float> first(all.begin(), all.begin() + 80);
  const std::vector<float> rest(all.begin() + 80, all.end());
  DiarizerTimeline timeline(paddedConfig(2));
  timeline.addPredictions(first, {});
  timeline.addPredictions(rest, {});
  const auto keptSpeaker = timeline.speakers().at(0);

  // Recomputes everything from frame 0 over all 90 frames plus 4 look-ahead frames, keeping the
  // existing speaker objects.
  const auto update = timeline.rebuild(all, predictions(2, 4), true, false);
  EXPECT_EQ(0, update.chunkResult.startFrame);
  EXPECT_EQ(90, update.chunkResult.finalizedFrameCount);
  EXPECT_EQ(keptSpeaker, timeline.speakers().at(0));
  EXPECT_EQ(94, timeline.numFrames());
  const DiarizerTimeline fresh(all, predictions(2, 4), paddedConfig(2), false);
  EXPECT_EQ(finalizedOf(fresh), finalizedOf(timeline));
  // The turn over frames 70–90 pads to 68–93, three frames past the last data frame; the others
  // pad to 3–23 and 28–48.
  EXPECT_EQ((std::vector<Placed>{{0, 3, 23}, {0, 68, 93}, {1, 28, 48}}), [&] {
    const DiarizerTimeline complete(all, paddedConfig(2), true);
    return finalizedOf(complete);
  }());

  // Five values over two slots are misaligned, so this throws, and the 94 frames already held
  // stay.
  EXPECT_THROW(timeline.rebuild(std::vector<float>(5), {}, false, true), DiarizerTimelineError);
  EXPECT_EQ(94, timeline.numFrames());
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(3), paddedConfig(2), true),
               DiarizerTimelineError);
}

TEST(DiarizerTimelineSessionTest, RollbackRestoresAnEarlierPicture) {
  const auto first = predictions(2, 40, {{0, 5, 15}});
  const auto second = predictions(2, 40, {{0, 0, 10}, {1, 10, 25}});
  DiarizerTimeline timeline(paddedConfig(2));
  // The snapshot holds 40 finalized frames and 3 look-ahead frames in which slot 0 speaks, so it
  // carries a tentative segment.
  timeline.addPredictions(first, predictions(2, 3, {{0, 0, 3}}));
  const auto snapshot = timeline.takeSnapshot();
  const auto afterSecond = placed(timeline.addPredictions(second, {}).finalizedSegments);
  timeline.upsertSpeaker("Ann", 0);

  // rollback(…, true) keeps the current speakers, so Ann stays in slot 0 and slot 1's speaker also
  // remains.
  timeline.rollback(snapshot, true);
  EXPECT_EQ(2u, timeline.speakers().size());  // kept: slot 1 was not in the snapshot
  EXPECT_EQ("Ann", timeline.speakers().at(0)->name());

  // rollback(…, false) restores the snapshot's own speaker, which is unnamed and has the
  // snapshot's lists.
  timeline.rollback(snapshot, false);
  ASSERT_EQ(1u, timeline.speakers().size());
  const auto speaker = timeline.speakers().at(0);
  EXPECT_EQ(std::nullopt, speaker->name());
  EXPECT_EQ(placed(snapshot.speakers.at(0).finalizedSegments),
            placed(speaker->finalizedSegments()));
  EXPECT_EQ(placed(snapshot.speakers.at(0).tentativeSegments),
            placed(speaker->tentativeSegments()));
  EXPECT_EQ(40, timeline.numFinalizedFrames());
  EXPECT_EQ(3, timeline.numTentativeFrames());
  // The binarizer state came back too: the same chunk gives the same segments again.
  EXPECT_EQ(afterSecond, placed(timeline.addPredictions(second, {}).finalizedSegments));

  // A timeline built from a snapshot creates new speaker objects, with different ids, but the same
  // lists and predictions.
  const DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{paddedConfig(2), snapshot});
  ASSERT_EQ(1u, copy.speakers().size());
  EXPECT_NE(speaker->id(), copy.speakers().at(0)->id());
  EXPECT_EQ(placed(snapshot.speakers.at(0).tentativeSegments),
            placed(copy.speakers().at(0)->tentativeSegments()));
  EXPECT_EQ(snapshot.finalizedPredictions, copy.finalizedPredictions());
  // Built with a config that doesn't store segments, this gets the frames but no speakers.
  const DiarizerTimeline bare(snapshot, paddedConfig(2, false));
  EXPECT_TRUE(bare.speakers().empty());
  EXPECT_EQ(40, bare.numFinalizedFrames());
}

TEST(DiarizerTimelineSessionTest, UpsertAndRemoveSpeakersBySlot) {
  DiarizerTimeline timeline(paddedConfig(2));
  // With no slot given, the first free slot is taken: Ann gets 0, Bob gets 1, and a third fails at
  // capacity 2.
  const auto ann = timeline.upsertSpeaker("Ann", std::nullopt);
  ASSERT_TRUE(ann);
  EXPECT_EQ(0, ann->index());
  EXPECT_EQ(1, timeline.upsertSpeaker("Bob", std::nullopt)->index());
  EXPECT_FALSE(timeline.upsertSpeaker("Cy", std::nullopt));
  // Slots outside [0, 2) are rejected.
  EXPECT_FALSE(timeline.upsertSpeaker("Cy", 2));
  EXPECT_FALSE(timeline.upsertSpeaker("Cy", -1));
  // Upserting into an occupied slot returns the speaker already there and renames it.
  EXPECT_EQ(ann, timeline.upsertSpeaker("Anne", 0));
  EXPECT_EQ("Anne", ann->description());

  // Removal returns the removed speaker; an out-of-range or already empty slot gives nothing.
  EXPECT_FALSE(timeline.removeSpeaker(2, false));
  EXPECT_EQ("Bob", timeline.removeSpeaker(1, false)->name());
  EXPECT_FALSE(timeline.removeSpeaker(1, false));
  const auto dee = std::make_shared<DiarizerSpeaker>(7, "Dee");
  // A given speaker object goes into the first free slot, 1, and then reports index 1; a null
  // pointer is rejected.
  EXPECT_EQ(dee, timeline.upsertSpeaker(dee, std::nullopt, false));
  EXPECT_EQ(1, dee->index());
  EXPECT_FALSE(timeline.upsertSpeaker(nullptr, std::nullopt, false));
}

// Slot 0 speaks from frame 20 past the end of the first chunk and on for ten frames.
TEST(DiarizerTimelineSessionTest, ReplacingASpeakerMidTurn) {
  struct Case {
    const char* name;
    std::function<void(DiarizerTimeline&, std::shared_ptr<DiarizerSpeaker>)> change;
    std::vector<Placed> moved;      // tentative segments the new speaker got
    std::vector<Placed> finalized;  // what the slot's speaker holds after the turn ends
  };
  // The first chunk's turn starts at 20 and is still open at frame 30, so it pads to a tentative
  // 18–33. The next chunk continues it to frame 40, ending at 43. Without transfer or after
  // clearing, the slot's turn restarts at frame 30, padded to 28. Removal without clearing keeps
  // the open turn's start at 18.
  const Case cases[] = {
      {"transfer",
       [](auto& t, auto s) { t.upsertSpeaker(s, 0, true); },
       {{0, 18, 33}},
       {{0, 18, 43}}},
      {"no transfer", [](auto& t, auto s) { t.upsertSpeaker(s, 0, false); }, {}, {{0, 28, 43}}},
      {"removed and cleared", [](auto& t, auto) { t.removeSpeaker(0, true); }, {}, {{0, 28, 43}}},
      {"removed", [](auto& t, auto) { t.removeSpeaker(0, false); }, {}, {{0, 18, 43}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(paddedConfig(1));
    timeline.addPredictions(predictions(1, 30, {{0, 20, 30}}), {});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(1u, old->tentativeSegmentCount());
    const auto replacement = std::make_shared<DiarizerSpeaker>(0, "New");
    c.change(timeline, replacement);
    EXPECT_EQ(c.moved, placed(replacement->tentativeSegments()));
    // The old speaker keeps its tentative segment unless it was moved to the replacement.
    EXPECT_EQ(c.moved.empty() ? 1u : 0u, old->tentativeSegmentCount());

    timeline.addPredictions(predictions(1, 30, {{0, 0, 10}}), {});
    EXPECT_EQ(c.finalized, placed(timeline.speakers().at(0)->finalizedSegments()));
  }
}

TEST(DiarizerTimelineSessionTest, NegativeCountsReadAsZero) {
  const auto config =
      DiarizerTimelineConfig::makeFromSeconds(1, 0.08f, 0.5f, 0.35f, -0.8f, -0.8f, -0.8f, -0.8f);
  DiarizerTimeline timeline(config);
  // −0.8 s is −10 frames, yet the timeline reads every negative count as 0.
  EXPECT_EQ(0, timeline.config().onsetPadFrames);
  EXPECT_EQ(0, timeline.config().minFramesOff);
  const auto update = timeline.addPredictions(predictions(1, 30, {{0, 10, 12}, {0, 13, 14}}), {});
  // With no minimum on or gap bridging, the 2-frame and 1-frame turns one frame apart stay
  // separate and unpadded.
  EXPECT_EQ((std::vector<Placed>{{0, 10, 12}, {0, 13, 14}}), placed(update.finalizedSegments));

  DiarizerTimelineConfig noSlots = DiarizerTimelineConfig::defaultConfig();
  noSlots.numSpeakers = -2;
  DiarizerTimeline empty(noSlots);
  // A negative slot count gives capacity 0: an empty chunk is accepted, any value is misaligned,
  // and no speaker fits.
  EXPECT_EQ(0, empty.speakerCapacity());
  EXPECT_NO_THROW(empty.addPredictions({}, {}));
  EXPECT_THROW(empty.addPredictions({0.5f}, {}), DiarizerTimelineError);
  EXPECT_FALSE(empty.upsertSpeaker("Ann", std::nullopt));
}

}  // namespace
}  // namespace voxtrel
