/*
 * Implements the watchdog as a background thread that the constructor starts only when both limits
 * are meaningful. The transfer thread adds byte counts under the mutex, and watch wakes once per
 * window to compare and reset that count. The destructor calls stop, so the thread is joined
 * before the members it reads are destroyed.
 */
#include "VoxtrelAudio/Shared/Download/StallWatchdog.h"

#include <chrono>

namespace voxtrel {

StallWatchdog::StallWatchdog(double windowSeconds, std::int64_t minBytes,
                             std::function<void()> onStall)
    : windowSeconds_(windowSeconds), minBytes_(minBytes), onStall_(std::move(onStall)) {
  // When disabled, no thread exists, stalled() stays false and onStall is never called.
  if (minBytes_ >= 1 && windowSeconds_ > 0.0) {
    // Started in the body, after every member the thread reads has been initialised.
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
}

StallWatchdog::~StallWatchdog() {
  stop();
}

void StallWatchdog::addBytes(std::int64_t count) {
  std::scoped_lock lock(mutex_);
  bytesSinceTick_ += count;
}

bool StallWatchdog::stalled() const {
  std::scoped_lock lock(mutex_);
  return stalled_;
}

void StallWatchdog::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void StallWatchdog::watch(std::stop_token stop) {
  const auto window = std::chrono::duration<double>(windowSeconds_);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto tick = std::chrono::steady_clock::now() + window;
    // The predicate is always false, so the wait ends only on a stop request or at the deadline.
    wake_.wait_until(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) {
      return;
    }
    if (bytesSinceTick_ < minBytes_) {
      stalled_ = true;
      // The lock is released before the callback, so onStall may call stalled() or addBytes
      // without deadlocking. Returning afterwards makes it fire at most once.
      lock.unlock();
      onStall_();
      return;
    }
    // The count restarts each window, so the minimum applies per window rather than to the running
    // total.
    bytesSinceTick_ = 0;
  }
}

}  // namespace voxtrel
