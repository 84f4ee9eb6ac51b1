/*
 * Checks LiveBacklog and LiveGaps through their public calls, using counting sequences so that
 * lost, dropped or reordered samples show up by value. One thread pushes while the test pops to
 * prove a waiting push keeps every sample. A second push is left blocked and then released by
 * abandon. The gap cases trace engine times on both sides of each gap, with and without isEnd.
 */
#include "LiveBacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace mervane::diarizer {
namespace {

std::vector<float> counting(float from, std::size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), from);
  return values;
}

TEST(LiveBacklogTest, PastTheBoundTheOldestSamplesAreDroppedAndCountedBeforeTheNextPop) {
  LiveBacklog backlog(10, 4);
  backlog.push(counting(0, 6), LiveBacklog::Overflow::dropOldest);
  auto batch = backlog.pop();
  EXPECT_EQ(counting(0, 4), batch.samples);
  EXPECT_EQ(0, batch.droppedBefore);
  EXPECT_EQ(2, batch.heldAfter);

  // 2 held + 12 pushed = 14: the oldest 4 (samples 4, 5, 6, 7) go.
  backlog.push(counting(6, 12), LiveBacklog::Overflow::dropOldest);
  batch = backlog.pop();
  EXPECT_EQ(counting(8, 4), batch.samples);
  EXPECT_EQ(4, batch.droppedBefore);
  EXPECT_EQ(6, batch.heldAfter);
  // The six held samples 12 to 17 give 12 to 15, and no drop happened since the last pop.
  EXPECT_EQ(0, backlog.pop().droppedBefore);
  EXPECT_EQ(4, backlog.droppedSamples());

  backlog.close();
  // After close, the remaining 16 and 17 still come out before the ended batch.
  EXPECT_EQ(counting(16, 2), backlog.pop().samples);
  EXPECT_TRUE(backlog.pop().ended);
}

TEST(LiveBacklogTest, AWaitingPushLosesNothingAndAnAbandonedOneReturns) {
  LiveBacklog backlog(8, 4);
  std::atomic<bool> pushed = false;
  std::thread writer([&] {
    // Twenty samples into a capacity of 8 block this push until pops bring the backlog down to 8.
    // The loop below must still see 0 to 19 with no drops.
    backlog.push(counting(0, 20), LiveBacklog::Overflow::waitForRoom);
    pushed = true;
    backlog.close();
  });
  std::vector<float> received;
  for (auto batch = backlog.pop(); !batch.ended; batch = backlog.pop()) {
    EXPECT_EQ(0, batch.droppedBefore);
    received.insert(received.end(), batch.samples.begin(), batch.samples.end());
  }
  writer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(counting(0, 20), received);

  LiveBacklog stuck(4, 4);
  std::thread blocked([&] { stuck.push(counting(0, 9), LiveBacklog::Overflow::waitForRoom); });
  // The pause lets the pushing thread reach its wait before abandon releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stuck.abandon();
  blocked.join();  // returns although nobody popped
}

TEST(LiveGapsTest, EngineTimesGetTheDroppedSpansBeforeThemAdded) {
  LiveGaps gaps;
  gaps.add(16000, 8000);   // 0.5 s dropped after 1 s fed
  gaps.add(32000, 16000);  // 1 s dropped after 2 s fed
  gaps.add(40000, 0);      // nothing
  EXPECT_EQ(24000, gaps.totalSamples());
  struct Case {
    std::int64_t engineMs;
    bool isEnd;
    std::int64_t sessionMs;
  };
  // At 2000 ms as a start, both gaps count: 2000 + 500 + 1000 = 3500. As an end, the gap at 2000
  // stays after it, giving 2500.
  const Case cases[] = {
      {0, false, 0},       {999, true, 999},   {1000, true, 1000},  {1000, false, 1500},
      {1500, false, 2000}, {2000, true, 2500}, {2000, false, 3500}, {5000, true, 6500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sessionMs, gaps.sessionMs(c.engineMs, c.isEnd)) << c.engineMs << " " << c.isEnd;
  }
}

}  // namespace
}  // namespace mervane::diarizer
