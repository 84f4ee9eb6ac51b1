#pragma once
// The runtime's worker pool. `parallelFor` splits [0, count) into contiguous ranges, runs them on
// the workers and the calling thread, and returns when all are done. Every pool of the process
// is a share of one set of workers, which grows to the largest pool asked for: models loaded
// side by side take turns on the same threads instead of oversubscribing the CPU, and callers on
// several threads take turns, one job at a time.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace modelruntime {

class ThreadPool {
 public:
  // `threads` counts the calling thread; 0 means one per hardware thread.
  explicit ThreadPool(int threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threadCount() const { return threads_; }

  // Runs `body(begin, end)` over ranges covering [0, count); ranges hold at least `grain` items.
  // At most `threadCount()` threads run them. When ranges throw, the first exception reaches the
  // caller once every range has finished.
  template <typename Body>
  void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
    auto call = [](void* context, std::int64_t begin, std::int64_t end) {
      (*static_cast<Body*>(context))(begin, end);
    };
    run(count, grain, call, &body);
  }

  using RangeFn = void (*)(void*, std::int64_t, std::int64_t);

 private:
  void run(std::int64_t count, std::int64_t grain, RangeFn fn, void* context);

  int threads_;
};

// Runs `body(part, slot)` for every part in [0, parts): the pool's threads claim parts one at a
// time, so one that starts late takes fewer instead of holding up the rest. `slot`, below
// threadCount(), belongs to the claiming thread for the call (for its scratch).
template <typename Body>
void claimParts(ThreadPool& pool, std::int64_t parts, Body&& body) {
  std::atomic<std::int64_t> next = 0;
  const std::int64_t slots = std::min<std::int64_t>(pool.threadCount(), parts);
  pool.parallelFor(slots, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t slot = begin; slot < end; ++slot) {
      for (std::int64_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
        body(part, slot);
      }
    }
  });
}

}  // namespace modelruntime
