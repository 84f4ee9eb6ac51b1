#include "ModelRuntime/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace modelruntime {

namespace {

// The process's workers. A job is cut into up to kChunksPerThread ranges per thread, which the
// caller and the workers that join claim one at a time: on a busy machine a worker that is not
// scheduled soon leaves its share to the others instead of holding the job up. Jobs of several
// callers are open at once; a free worker joins the oldest one that has ranges left and fewer
// helpers than its pool allows, so no caller waits for another's job to end and workers left
// idle by one job's last ranges move on to the next. The caller waits only for the workers that
// joined its job.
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
    Job job(fn, context, count, chunks,
            static_cast<int>(std::min<std::int64_t>(threads, chunks)) - 1);
    {
      const std::scoped_lock lock(mutex_);
      while (static_cast<int>(workers_.size()) < job.helpers) {
        const int index = static_cast<int>(workers_.size()) + 1;
        workers_.emplace_back([this, index] { workerLoop(index); });
      }
      open_.push_back(&job);
    }
    wake_.notify_all();
    // The workers use the caller's range function until they are done, even when it throws;
    // the first range that threw, on any thread, reaches the caller.
    std::exception_ptr failure = job.runChunks();
    std::unique_lock lock(mutex_);
    std::erase(open_, &job);
    done_.wait(lock, [&] { return job.joined == 0; });
    if (!failure) {
      failure = job.workerFailure;
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  static constexpr std::int64_t kChunksPerThread = 4;

  struct Job {
    Job(ThreadPool::RangeFn f, void* c, std::int64_t n, std::int64_t parts, int wanted)
        : fn(f), context(c), count(n), chunks(parts), helpers(wanted) {}

    // Claims and runs chunks until none is left; returns the first exception one threw.
    std::exception_ptr runChunks() {
      std::exception_ptr failure;
      for (std::int64_t chunk = next.fetch_add(1); chunk < chunks; chunk = next.fetch_add(1)) {
        const std::int64_t begin = count * chunk / chunks;
        const std::int64_t end = count * (chunk + 1) / chunks;
        try {
          if (begin < end) {
            fn(context, begin, end);
          }
        } catch (...) {
          if (!failure) {
            failure = std::current_exception();
          }
        }
      }
      return failure;
    }

    const ThreadPool::RangeFn fn;
    void* const context;
    const std::int64_t count;
    const std::int64_t chunks;
    const int helpers;                   // workers the job may take
    std::atomic<std::int64_t> next = 0;  // the next chunk to claim
    // Guarded by the workers' mutex.
    int joined = 0;  // workers in the job
    std::exception_ptr workerFailure;
  };

  // The oldest open job that wants another worker and has chunks left; null when none does.
  Job* wanting() const {
    for (Job* job : open_) {
      if (job->joined < job->helpers && job->next.load() < job->chunks) {
        return job;
      }
    }
    return nullptr;
  }

  // The job worker `index` (from 1) joins: the wanting one, while fewer workers are busy than the
  // largest open job may take and the worker is one of that many. Pools used at once thus keep
  // to the workers the largest of them needs.
  Job* joinable(int index) const {
    int largest = 0;
    for (const Job* job : open_) {
      largest = std::max(largest, job->helpers);
    }
    return index <= largest && busy_ < largest ? wanting() : nullptr;
  }

  void workerLoop(int index) {
    std::unique_lock lock(mutex_);
    while (true) {
      // Chunks are claimed without the lock: keep the job the wait found.
      Job* found = nullptr;
      wake_.wait(lock, [&] { return (found = joinable(index)) != nullptr; });
      Job& job = *found;
      ++job.joined;
      ++busy_;
      lock.unlock();
      std::exception_ptr failure = job.runChunks();
      lock.lock();
      if (failure && !job.workerFailure) {
        job.workerFailure = std::move(failure);
      }
      --busy_;
      if (--job.joined == 0) {
        done_.notify_all();
      }
      // A worker this one kept out may take its place.
      if (!joinable(index) && wanting()) {
        wake_.notify_all();
      }
    }
  }

  std::mutex mutex_;  // guards the open jobs, their workers and the worker list
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::jthread> workers_;
  std::vector<Job*> open_;  // in the order they opened
  int busy_ = 0;            // workers in jobs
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
