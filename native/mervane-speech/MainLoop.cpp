/*
 * Runs posted tasks and timers on the thread that calls `run`, guarded by one mutex and woken
 * through one condition variable. Posted tasks go through a FIFO deque, and timers sit in a map
 * keyed by id.
 */
#include "MainLoop.h"

#include <algorithm>
#include <optional>

namespace mervane::speech {

void MainLoop::post(Task task) {
  {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notified after the lock is released, so the woken loop does not block at once on the mutex.
  changed_.notify_all();
}

MainLoop::TimerId MainLoop::postDelayed(std::chrono::milliseconds delay, Task task) {
  TimerId id = 0;
  {
    std::scoped_lock lock(mutex_);
    // Ids start at 1 and only increase, so cancelling the id of a timer that already ran erases
    // nothing.
    id = nextTimer_++;
    timers_.emplace(id, Timer{Clock::now() + delay, std::move(task)});
  }
  changed_.notify_all();
  return id;
}

void MainLoop::cancel(TimerId timer) {
  std::scoped_lock lock(mutex_);
  timers_.erase(timer);
}

void MainLoop::quit() {
  {
    std::scoped_lock lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
}

void MainLoop::run() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    std::optional<Task> next;
    // Posted tasks always run before any timer, even one that is already due.
    if (!tasks_.empty()) {
      next = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      // A linear scan by due time; on equal due times `min_element` keeps the first in id order,
      // which is the earliest posted.
      const auto earliest = std::min_element(
          timers_.begin(), timers_.end(),
          [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (earliest == timers_.end()) {
        // After any wake-up, including a spurious one, the loop goes back to re-check `quitting_`,
        // the tasks and the timers.
        changed_.wait(lock);
        continue;
      }
      if (earliest->second.due > Clock::now()) {
        changed_.wait_until(lock, earliest->second.due);
        continue;
      }
      // A timer is taken and erased under the lock, so one cancelled before this point never runs,
      // and cancelling it during its own run finds nothing.
      next = std::move(earliest->second.task);
      timers_.erase(earliest);
    }
    // The lock is released while a task runs, so the task can post, cancel or quit without
    // deadlock.
    lock.unlock();
    (*next)();
    lock.lock();
  }
}

}  // namespace mervane::speech
