/*
 * Exercises DiarizerSpeaker through its public members: how appended segments are split between
 * the finalized and tentative lists, the counts and sums over those lists, the order in which the
 * pop methods take segments, and snapshot, rollback and rebuilding from a snapshot.
 */
#include "VoxtrelAudio/Diarizer/DiarizerSpeaker.h"

#include <gtest/gtest.h>

#include <vector>

namespace voxtrel {
namespace {

// Every test segment shares the other arguments. The expected durations below come out as frame
// counts times 0.5, so 5 frames read as 2.5 seconds.
DiarizerSegment segment(std::int64_t start, std::int64_t end, bool finalized) {
  return DiarizerSegment::make(2, start, end, finalized, 0.5f, 0.7f);
}

std::vector<std::int64_t> starts(const std::vector<DiarizerSegment>& segments) {
  std::vector<std::int64_t> result;
  for (const auto& s : segments) {
    result.push_back(s.startFrame);
  }
  return result;
}

TEST(DiarizerSpeakerTest, ListsCountsAndSums) {
  DiarizerSpeaker speaker(2);
  EXPECT_EQ("Speaker 2", speaker.description());
  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_EQ(std::nullopt, speaker.lastSegment());
  // append files a segment by its own flag, while appendFinalized and appendTentative ignore the
  // flag: (5,6,false) lands in the finalized list and (20,30,true) in the tentative one.
  speaker.append(segment(0, 4, true));
  speaker.append(segment(10, 12, false));
  speaker.appendFinalized(segment(5, 6, false));
  speaker.appendTentative(segment(20, 30, true));
  EXPECT_EQ((std::vector<std::int64_t>{0, 5}), starts(speaker.finalizedSegments()));
  EXPECT_EQ((std::vector<std::int64_t>{10, 20}), starts(speaker.tentativeSegments()));
  EXPECT_TRUE(speaker.hasSegments());
  EXPECT_EQ(4u, speaker.segmentCount());
  EXPECT_EQ(2u, speaker.finalizedSegmentCount());
  EXPECT_EQ(2u, speaker.tentativeSegmentCount());
  // Ends are exclusive: the finalized frames are (4-0)+(6-5)=5 and the tentative ones
  // (12-10)+(30-20)=12.
  EXPECT_EQ(5, speaker.numFinalizedSpeechFrames());
  EXPECT_EQ(12, speaker.numTentativeSpeechFrames());
  EXPECT_EQ(17, speaker.numSpeechFrames());
  EXPECT_FLOAT_EQ(2.5f, speaker.finalizedSpeechDuration());
  EXPECT_FLOAT_EQ(6.0f, speaker.tentativeSpeechDuration());
  EXPECT_FLOAT_EQ(8.5f, speaker.speechDuration());
  // lastSegment prefers the tentative list, so the segment at 20 wins over the finalized one at 5.
  EXPECT_EQ(20, speaker.lastSegment()->startFrame);

  speaker.rename("Ann");
  speaker.reassign(3);
  EXPECT_EQ("Ann", speaker.description());
  EXPECT_EQ(3, speaker.index());

  speaker.finalize();
  const auto finalized = speaker.finalizedSegments();
  EXPECT_EQ((std::vector<std::int64_t>{0, 5, 10, 20}), starts(finalized));
  EXPECT_FALSE(finalized[2].isFinalized);  // moved as they are
  EXPECT_EQ(0u, speaker.tentativeSegmentCount());
  // reset empties both lists but leaves the name and index alone.
  speaker.reset();
  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_EQ("Ann", speaker.name());
}

TEST(DiarizerSpeakerTest, PoppingTakesTentativeBeforeFinalized) {
  DiarizerSpeaker speaker(0);
  speaker.setFinalizedSegments({segment(0, 1, true), segment(2, 3, true), segment(4, 5, true)});
  speaker.setTentativeSegments({segment(6, 7, false), segment(8, 9, false)});
  // popLast takes the tentative tail (8) first; the finalized pops then walk back from 4.
  EXPECT_EQ(8, speaker.popLast()->startFrame);
  EXPECT_EQ(4, speaker.popLastFinalized()->startFrame);
  EXPECT_EQ(2, speaker.popLast(true)->startFrame);
  // The last segment is now the tentative one at 6, and a predicate that rejects it pops nothing.
  EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame > 6; }));
  EXPECT_EQ(
      6, speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 6; })->startFrame);
  EXPECT_FALSE(speaker.popLastTentative());
  EXPECT_FALSE(speaker.popLast(false));
  // With the tentative list empty, popLast(false) finds nothing, but plain popLast falls back to
  // the finalized list.
  EXPECT_EQ(0, speaker.popLast()->startFrame);
  EXPECT_FALSE(speaker.popLast());

  speaker.appendTentative(segment(1, 2, false));
  speaker.clearTentative(false);
  EXPECT_EQ(0u, speaker.tentativeSegmentCount());
}

TEST(DiarizerSpeakerTest, SnapshotAndRollback) {
  DiarizerSpeaker speaker(Uuid::random(), 1, "Ann");
  speaker.append(segment(0, 4, true));
  speaker.append(segment(6, 9, false));
  const auto snapshot = speaker.takeSnapshot();
  EXPECT_EQ("Ann", snapshot.name);
  EXPECT_EQ(1, snapshot.index);

  speaker.rename("Bob");
  speaker.reassign(3);
  speaker.finalize();
  speaker.append(segment(12, 14, true));
  // Rolling back while keeping the name restores index 1 and both lists as they were at the
  // snapshot. This undoes finalize and the later append but leaves "Bob".
  speaker.rollback(snapshot, true);
  EXPECT_EQ("Bob", speaker.name());
  EXPECT_EQ(1, speaker.index());
  EXPECT_EQ((std::vector<std::int64_t>{0}), starts(speaker.finalizedSegments()));
  EXPECT_EQ((std::vector<std::int64_t>{6}), starts(speaker.tentativeSegments()));
  speaker.rollback(snapshot, false);
  EXPECT_EQ("Ann", speaker.name());

  const DiarizerSpeaker restored(snapshot);
  EXPECT_NE(speaker.id(), restored.id());
  EXPECT_EQ("Ann", restored.name());
  EXPECT_EQ(1, restored.index());
  EXPECT_EQ(2u, restored.segmentCount());
}

}  // namespace
}  // namespace voxtrel
