#include "ModelRuntime/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace modelruntime {

namespace {

// The process's workers. A job is cut into up to kChunksPerThread ranges per thread, which the
// caller and the woken workers claim one at a time: on a busy machine a worker that is not
// scheduled soon leaves its share to the others instead of holding the job up. A worker that
// wakes after the caller has closed the job does not join it, so the caller waits only for
// the workers that did. Jobs come in quick runs (one per operator of a prediction), so a worker
// that has finished one, and a caller waiting for its workers, first spin a few microseconds
// before sleeping: waking a sleeping thread costs tens of microseconds, as much as a small job.
class Workers {
 public:
  // Never destroyed: pools may be used until the process ends.
  static Workers& instance() {
    static Workers* const workers = new Workers;
    return *workers;
  }

  void run(int threads, std::int64_t count, std::int64_t grain, ThreadPool::RangeFn fn,
           void* context) {
    const std::int64_t maxChunks =
        std::max<std::int64_t>(1, count / std::max<std::int64_t>(1, grain));
    const std::int64_t chunks = std::min<std::int64_t>(threads * kChunksPerThread, maxChunks);
    if (threads <= 1 || chunks <= 1) {
      fn(context, 0, count);
      return;
    }
    const int helpers = static_cast<int>(std::min<std::int64_t>(threads, chunks)) - 1;
    const std::scoped_lock turn(callers_);
    std::unique_lock lock(mutex_);
    while (static_cast<int>(workers_.size()) < helpers) {
      const int index = static_cast<int>(workers_.size()) + 1;
      workers_.emplace_back([this, index, seen = generation_.load()] { workerLoop(index, seen); });
    }
    fn_ = fn;
    context_ = context;
    count_ = count;
    chunks_ = chunks;
    helpers_ = helpers;
    next_.store(0);
    open_ = true;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    // The workers use the caller's range function until they are done, even when it throws;
    // the first range that threw, on any thread, reaches the caller.
    std::exception_ptr failure = runChunks();
    lock.lock();
    open_ = false;
    lock.unlock();
    spinUntil([&] { return joined_.load(std::memory_order_acquire) == 0; });
    lock.lock();
    done_.wait(lock, [&] { return joined_ == 0; });
    if (!failure) {
      failure = std::exchange(workerFailure_, nullptr);
    }
    workerFailure_ = nullptr;
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  static constexpr std::int64_t kChunksPerThread = 4;
  static constexpr auto kSpin = std::chrono::microseconds(50);

  // Polls `ready` for up to kSpin; whether it became true.
  template <typename Ready>
  static bool spinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
      for (int i = 0; i < 64; ++i) {
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) {
        return ready();
      }
    }
    return true;
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Claims and runs chunks until none is left; returns the first exception one threw.
  std::exception_ptr runChunks() {
    std::exception_ptr failure;
    for (std::int64_t chunk = next_.fetch_add(1); chunk < chunks_; chunk = next_.fetch_add(1)) {
      const std::int64_t begin = count_ * chunk / chunks_;
      const std::int64_t end = count_ * (chunk + 1) / chunks_;
      try {
        if (begin < end) {
          fn_(context_, begin, end);
        }
      } catch (...) {
        if (!failure) {
          failure = std::current_exception();
        }
      }
    }
    return failure;
  }

  void workerLoop(int index, std::uint64_t seen) {
    while (true) {
      spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; });
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (index > helpers_ || !open_) {
          continue;
        }
        ++joined_;
      }
      std::exception_ptr failure = runChunks();
      std::scoped_lock lock(mutex_);
      if (failure && !workerFailure_) {
        workerFailure_ = std::move(failure);
      }
      if (--joined_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::mutex callers_;
  std::mutex mutex_;  // guards the job and the worker list
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::jthread> workers_;
  // Written under the mutex; read without it only while spinning.
  std::atomic<std::uint64_t> generation_ = 0;
  bool open_ = false;            // workers may still join the job
  std::atomic<int> joined_ = 0;  // workers in the job
  int helpers_ = 0;              // workers asked to help with the job
  std::exception_ptr workerFailure_;
  ThreadPool::RangeFn fn_ = nullptr;
  void* context_ = nullptr;
  std::int64_t count_ = 0;
  std::int64_t chunks_ = 0;
  std::atomic<std::int64_t> next_ = 0;  // the next chunk to claim
};

}  // namespace

ThreadPool::ThreadPool(int threads)
    : threads_(threads > 0 ? threads
                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

void ThreadPool::run(std::int64_t count, std::int64_t grain, RangeFn fn, void* context) {
  if (count <= 0) {
    return;
  }
  Workers::instance().run(threads_, count, grain, fn, context);
}

}  // namespace modelruntime
