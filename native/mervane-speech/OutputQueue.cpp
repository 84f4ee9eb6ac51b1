/*
 * A writer thread drains `queue_` in order, while `flush` waits on the same condition variable
 * until the queue is empty and no write is in progress.
 */
#include "OutputQueue.h"

#include <string>

namespace mervane::speech {

OutputQueue::OutputQueue(LineWriter& out, LineWriter& err)
    : out_(out), err_(err), writer_([this](std::stop_token stop) { run(stop); }) {}

OutputQueue::~OutputQueue() {
  // Flushing before the stop request empties the queue, so `run` then returns at its empty check;
  // the jthread joins when it is destroyed.
  flush();
  writer_.request_stop();
}

void OutputQueue::send(OutgoingEvent event) {
  {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void OutputQueue::writeReadyNow(const OutgoingEvent& ready) {
  write(ready, "ready");
}

void OutputQueue::flush() {
  std::unique_lock lock(mutex_);
  // `writing_` covers an event that has been popped but not yet written, so `flush` does not
  // return between the pop and the write.
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void OutputQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // The wait also returns when a stop is requested; an empty queue at that point means stop, so
    // the thread ends.
    changed_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    OutgoingEvent event = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    write(event, "event");
    lock.lock();
    writing_ = false;
    // Wakes `flush` once this write is done.
    changed_.notify_all();
  }
}

void OutputQueue::write(const OutgoingEvent& event, const char* what) {
  if (const auto line = encodeEvent(event)) {
    out_.writeLine(*line);
  } else {
    err_.writeLine(std::string("[mervane-speech-analyzer] failed to encode ") + what +
                   ": the event holds a number that JSON cannot carry");
  }
}

}  // namespace mervane::speech
