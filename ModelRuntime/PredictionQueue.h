#pragma once
// Runs a model's asynchronous predictions, one after another, on a thread of its own started by
// the first job. `finish` (also run by the destructor) completes the queued jobs before it
// returns, so their callers are always answered.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace modelruntime {

class PredictionQueue {
 public:
  PredictionQueue() = default;
  ~PredictionQueue();
  PredictionQueue(const PredictionQueue&) = delete;
  PredictionQueue& operator=(const PredictionQueue&) = delete;

  void post(std::function<void()> job);
  // Runs the queued jobs to the end and stops the thread; a job posted after this runs at once
  // on the caller's thread.
  void finish();

 private:
  void drain();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace modelruntime
