#pragma once
// The bridge's main thread: runs posted tasks one at a time in the order they were posted, and
// delayed tasks once their time has come, until `quit`. Every bridge state change happens in a
// task, so the state needs no lock of its own. Posting and cancelling are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace mervane::speech {

class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  void post(Task task);
  TimerId postDelayed(std::chrono::milliseconds delay, Task task);
  // A cancelled timer's task never runs; cancelling a timer that ran does nothing.
  void cancel(TimerId timer);
  // Runs tasks on the calling thread until `quit`.
  void run();
  void quit();

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    Task task;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
  bool quitting_ = false;
};

}  // namespace mervane::speech
