#include "ModelRuntime/ThreadPool.h"

#include <algorithm>

namespace modelruntime {

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) {
    threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  for (int k = 1; k < threads; ++k) {
    workers_.emplace_back([this, k] { workerLoop(k); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();
}

void ThreadPool::runChunks(int index) {
  // Chunk k goes to thread k % threadCount, so each range is run exactly once.
  const std::int64_t threads = threadCount();
  for (std::int64_t chunk = index; chunk < chunks_; chunk += threads) {
    const std::int64_t begin = count_ * chunk / chunks_;
    const std::int64_t end = count_ * (chunk + 1) / chunks_;
    if (begin < end) {
      fn_(context_, begin, end);
    }
  }
}

void ThreadPool::workerLoop(int index) {
  std::uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) {
        return;
      }
      seen = generation_;
    }
    runChunks(index);
    {
      std::scoped_lock lock(mutex_);
      if (--pending_ == 0) {
        done_.notify_one();
      }
    }
  }
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, RangeFn fn, void* context) {
  if (count <= 0) {
    return;
  }
  const std::int64_t maxChunks =
      std::max<std::int64_t>(1, count / std::max<std::int64_t>(1, grain));
  const std::int64_t chunks = std::min<std::int64_t>(threadCount(), maxChunks);
  if (chunks <= 1 || workers_.empty()) {
    fn(context, 0, count);
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    fn_ = fn;
    context_ = context;
    count_ = count;
    chunks_ = chunks;
    pending_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  runChunks(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace modelruntime
