#pragma once
// Reads live audio from a descriptor on its own thread, so that a slow engine never stops the
// host's writes: raw bytes become samples (LiveSampleFramer) and go into the backlog, which the
// reader closes at the end of input or on a read error. Audio that arrives at about real-time
// pace is live: past the backlog's bound its oldest part is dropped. Audio that arrives more than
// half the bound ahead of the wall clock since the reader started is a recording sent fast: the
// reader then waits for room, and the writer with it, as it would for any slow reader. `stop()`
// ends the reading early (the session's reader is gone); the thread is joined on destruction. The
// one "not float32" warning goes to the error writer from the reading thread (LineWriter is
// thread-safe).

#include <chrono>
#include <cstdint>
#include <thread>

#include "LiveAudio.h"
#include "LiveBacklog.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

class LiveInputReader {
 public:
  LiveInputReader(int inputFd, LiveBacklog& backlog, LineWriter& err);
  ~LiveInputReader();
  LiveInputReader(const LiveInputReader&) = delete;
  LiveInputReader& operator=(const LiveInputReader&) = delete;

  void stop();

 private:
  void read();
  LiveBacklog::Overflow overflowPolicy() const;

  const int inputFd_;
  LiveBacklog& backlog_;
  LineWriter& err_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  LiveSampleFramer framer_;
  std::int64_t samplesRead_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::jthread thread_;
};

}  // namespace mervane::diarizer
