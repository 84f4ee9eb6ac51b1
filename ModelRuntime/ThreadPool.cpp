#include "ModelRuntime/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace modelruntime {

namespace {

// The process's workers. A job is split into `chunks` ranges: the caller runs range 0 and
// worker k range k; workers beyond the job's chunks only note that it went by.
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
    const std::int64_t chunks = std::min<std::int64_t>(threads, maxChunks);
    if (chunks <= 1) {
      fn(context, 0, count);
      return;
    }
    const std::scoped_lock turn(callers_);
    std::unique_lock lock(mutex_);
    while (static_cast<std::int64_t>(workers_.size()) < chunks - 1) {
      const int index = static_cast<int>(workers_.size()) + 1;
      workers_.emplace_back([this, index, seen = generation_] { workerLoop(index, seen); });
    }
    fn_ = fn;
    context_ = context;
    count_ = count;
    chunks_ = chunks;
    pending_ = static_cast<int>(chunks - 1);
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    // The workers use the caller's range function until they are done, even when it throws;
    // the first range that threw, on any thread, reaches the caller.
    std::exception_ptr failure = runChunk(0);
    lock.lock();
    done_.wait(lock, [&] { return pending_ == 0; });
    if (!failure) {
      failure = std::exchange(workerFailure_, nullptr);
    }
    workerFailure_ = nullptr;
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  std::exception_ptr runChunk(std::int64_t chunk) const {
    const std::int64_t begin = count_ * chunk / chunks_;
    const std::int64_t end = count_ * (chunk + 1) / chunks_;
    try {
      if (begin < end) {
        fn_(context_, begin, end);
      }
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  void workerLoop(int index, std::uint64_t seen) {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (index >= chunks_) {
          continue;
        }
      }
      std::exception_ptr failure = runChunk(index);
      std::scoped_lock lock(mutex_);
      if (failure && !workerFailure_) {
        workerFailure_ = std::move(failure);
      }
      if (--pending_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::mutex callers_;
  std::mutex mutex_;  // guards the job and the worker list
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::jthread> workers_;
  std::uint64_t generation_ = 0;
  int pending_ = 0;
  std::exception_ptr workerFailure_;
  ThreadPool::RangeFn fn_ = nullptr;
  void* context_ = nullptr;
  std::int64_t count_ = 0;
  std::int64_t chunks_ = 0;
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
