#pragma once
// The runtime's worker pool. `parallelFor` splits [0, count) into contiguous ranges, runs them on
// the workers and the calling thread, and returns when all are done. One caller at a time per
// pool (the model's lock serialises predictions); the pool's own lock guards its job state.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace modelruntime {

class ThreadPool {
 public:
  // `threads` counts the calling thread; 0 means one per hardware thread.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threadCount() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs `body(begin, end)` over ranges covering [0, count); ranges hold at least `grain` items.
  template <typename Body>
  void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
    auto call = [](void* context, std::int64_t begin, std::int64_t end) {
      (*static_cast<Body*>(context))(begin, end);
    };
    run(count, grain, call, &body);
  }

 private:
  using RangeFn = void (*)(void*, std::int64_t, std::int64_t);
  void run(std::int64_t count, std::int64_t grain, RangeFn fn, void* context);
  void workerLoop(int index);
  void runChunks(int index);

  std::vector<std::jthread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  int pending_ = 0;
  bool stopping_ = false;
  RangeFn fn_ = nullptr;
  void* context_ = nullptr;
  std::int64_t count_ = 0;
  std::int64_t chunks_ = 0;
};

}  // namespace modelruntime
