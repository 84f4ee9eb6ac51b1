#pragma once
// The runtime's worker pool. `parallelFor` splits [0, count) into contiguous ranges, runs them on
// the workers and the calling thread, and returns when all are done. Every pool of the process
// is a share of one set of workers, which grows to the largest pool asked for: models loaded
// side by side take turns on the same threads instead of oversubscribing the CPU, and callers on
// several threads take turns, one job at a time.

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

}  // namespace modelruntime
