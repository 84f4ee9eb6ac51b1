/*
 * Runs posted jobs in order on one worker thread, started by the first post; post, drain and
 * finish share the deque and stopping flag under one mutex.
 */
#include "ModelRuntime/PredictionQueue.h"

#include <pthread.h>

namespace modelruntime {

PredictionQueue::~PredictionQueue() {
  finish();
}

void PredictionQueue::finish() {
  std::thread worker;
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
    // Moving the thread out lets finish join without holding the mutex that drain needs; a second
    // call finds nothing to join.
    worker = std::move(worker_);
  }
  ready_.notify_one();
  if (worker.joinable()) {
    worker.join();
  }
}

void PredictionQueue::post(std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { drain(); });
      pthread_setname_np(worker_.native_handle(), "model-predict");
    }
  }
  ready_.notify_one();
}

void PredictionQueue::drain() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // After the wait, an empty deque means stopping, so queued jobs all run before the thread
    // exits.
    if (jobs_.empty()) {
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace modelruntime
