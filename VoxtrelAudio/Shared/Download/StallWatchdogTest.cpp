/*
 * Runs the watchdog with real, short windows. One test starves it, polls until it reports a stall,
 * then waits further windows to confirm the callback ran only once. The other feeds bytes faster
 * than the minimum and checks that both disabled configurations stay quiet.
 */
#include "VoxtrelAudio/Shared/Download/StallWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace voxtrel {
namespace {

using namespace std::chrono_literals;

TEST(StallWatchdogTest, FiresOnceWhenTooFewBytesArriveInAWindow) {
  std::atomic<int> calls = 0;
  StallWatchdog watchdog(0.05, 100, [&] { ++calls; });
  watchdog.addBytes(10);
  // Polls for up to 200 × 5 ms = 1 s.
  for (int i = 0; i < 200 && !watchdog.stalled(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(watchdog.stalled());
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(1, calls);
}

TEST(StallWatchdogTest, StaysQuietWhileBytesFlowAndWhenDisabled) {
  std::atomic<int> calls = 0;
  {
    StallWatchdog watchdog(0.05, 100, [&] { ++calls; });
    for (int i = 0; i < 40; ++i) {
      // About 1000 bytes arrive per 50 ms window, well above the 100-byte minimum.
      watchdog.addBytes(100);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(watchdog.stalled());
  }
  StallWatchdog disabled(0.0, 100, [&] { ++calls; });
  // A minimum of 0 disables the watchdog even with a positive window.
  StallWatchdog noMinimum(0.01, 0, [&] { ++calls; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(disabled.stalled());
  EXPECT_FALSE(noMinimum.stalled());
  EXPECT_EQ(0, calls);
}

}  // namespace
}  // namespace voxtrel
