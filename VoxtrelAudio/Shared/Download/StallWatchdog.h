#pragma once
// Watches one streaming transfer: every `windowSeconds` it checks that at least `minBytes`
// arrived since the previous check, and otherwise marks the transfer stalled and calls
// `onStall` once (from its own thread). Thread-safe; one lock guards the counters and is shared
// by the transfer thread and the watchdog thread. Disabled when minBytes < 1 or window <= 0.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace voxtrel {

class StallWatchdog {
 public:
  StallWatchdog(double windowSeconds, std::int64_t minBytes, std::function<void()> onStall);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  void addBytes(std::int64_t count);
  bool stalled() const;
  // Stops watching; called when the transfer ends, whichever way.
  void stop();

 private:
  void watch(std::stop_token stop);

  double windowSeconds_;
  std::int64_t minBytes_;
  std::function<void()> onStall_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::int64_t bytesSinceTick_ = 0;
  bool stalled_ = false;
  std::jthread thread_;
};

}  // namespace voxtrel
