/*
 * Tests the loop's ordering of posted tasks, the due-time order of timers, and cancellation.
 */
#include "MainLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mervane::speech::MainLoop;

TEST(MainLoopTest, RunsTasksInPostingOrderFromAnyThread) {
  MainLoop loop;
  std::vector<int> seen;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&seen, i] { seen.push_back(i); });
    }
    // Quit is posted last by the same thread, so it runs only after all 100 tasks.
    loop.post([&] { loop.quit(); });
  });
  loop.run();
  poster.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) {
    expected[i] = i;
  }
  EXPECT_EQ(expected, seen);
}

TEST(MainLoopTest, DelayedTasksRunByDueTimeUnlessCancelled) {
  MainLoop loop;
  std::vector<std::string> seen;
  const auto started = std::chrono::steady_clock::now();
  loop.postDelayed(60ms, [&] {
    seen.push_back("late");
    loop.quit();
  });
  const auto cancelled = loop.postDelayed(20ms, [&] { seen.push_back("cancelled"); });
  loop.postDelayed(30ms, [&] { seen.push_back("early"); });
  loop.post([&] { seen.push_back("now"); });
  // Cancelled before `run`, so the 20 ms task never runs, while the 30 ms one still comes before
  // the 60 ms one.
  loop.cancel(cancelled);
  loop.run();
  EXPECT_EQ((std::vector<std::string>{"now", "early", "late"}), seen);
  // The loop waits for due times rather than running timers early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
}

TEST(MainLoopTest, ATaskCanCancelATimerThatIsDue) {
  MainLoop loop;
  bool ran = false;
  MainLoop::TimerId timer = 0;
  // The 0 ms timer becomes due during the sleep, but the loop is busy with this task, so the
  // cancel removes it before it can be picked.
  loop.post([&] {
    timer = loop.postDelayed(0ms, [&] { ran = true; });
    std::this_thread::sleep_for(5ms);
    loop.cancel(timer);
    // Quits later, so the cancelled timer would have had time to run.
    loop.postDelayed(10ms, [&] { loop.quit(); });
  });
  loop.run();
  EXPECT_FALSE(ran);
}

}  // namespace
