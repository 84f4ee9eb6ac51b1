#pragma once
// The bridge's one ordered output path: events sent from any thread are encoded and written by
// one writer thread in the order they were sent. "ready" is written at once by the caller,
// bypassing the queue. An event that cannot be encoded is reported on standard error and not
// sent. Thread-safe; the destructor writes what is still queued.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Common/LineWriter.h"
#include "OutgoingEvent.h"

namespace mervane::speech {

class OutputQueue {
 public:
  OutputQueue(LineWriter& out, LineWriter& err);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void send(OutgoingEvent event);
  // Writes on the calling thread, ahead of whatever is still queued.
  void writeReadyNow(const OutgoingEvent& ready);
  // Returns once every event sent before the call is written.
  void flush();

 private:
  void run(std::stop_token stop);
  void write(const OutgoingEvent& event, const char* what);

  LineWriter& out_;
  LineWriter& err_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<OutgoingEvent> queue_;
  bool writing_ = false;
  std::jthread writer_;
};

}  // namespace mervane::speech
