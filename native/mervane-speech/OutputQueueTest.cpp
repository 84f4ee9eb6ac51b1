/*
 * Tests the output queue against real pipes: order per sender, and encoding failures that go only
 * to standard error.
 */
#include "OutputQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using mervane::LineWriter;
using mervane::speech::OutgoingEvent;
using mervane::speech::OutputQueue;

// The read end of a pipe whose write end a LineWriter uses.
class Pipe {
 public:
  // A LineWriter is placed on the pipe's write end; the test reads from the other end.
  Pipe() {
    EXPECT_EQ(0, ::pipe(fds_));
    writer_.emplace(fds_[1]);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  LineWriter& writer() { return *writer_; }
  // Everything written so far (the writers are flushed before this is called).
  std::string drain() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  std::optional<LineWriter> writer_;
};

OutgoingEvent numbered(int i) {
  return OutgoingEvent::error(std::to_string(i));
}

TEST(OutputQueueTest, EventsFromOneSenderKeepTheirOrder) {
  Pipe out;
  Pipe err;
  {
    // The queue is destroyed at the end of this block, which flushes it before the pipe is
    // drained.
    OutputQueue queue(out.writer(), err.writer());
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&queue, t] {
        for (int i = 0; i < 50; ++i) {
          // Each number encodes its sender and index: sender 2's seventh event is 2006.
          queue.send(numbered(t * 1000 + i));
        }
      });
    }
    for (auto& sender : senders) {
      sender.join();
    }
    queue.flush();
  }
  const std::string text = out.drain();
  int lines = 0;
  int last[3] = {-1, -1, -1};
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    const std::string line = text.substr(start, end - start);
    // 11 is the length of the `"message":"` prefix before the digits.
    const auto digits = line.find("\"message\":\"") + 11;
    const int number = std::stoi(line.substr(digits));
    const int sender = number / 1000;
    // Threads interleave, so only each sender's own order is checked.
    EXPECT_LT(last[sender], number % 1000) << line;
    last[sender] = number % 1000;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(150, lines);
  EXPECT_EQ("", err.drain());
}

TEST(OutputQueueTest, UnencodableEventsGoToStandardErrorOnly) {
  Pipe out;
  Pipe err;
  {
    OutputQueue queue(out.writer(), err.writer());
    OutgoingEvent broken;
    broken.type = "update";
    broken.endTime = NAN;
    // The unencodable event comes first, to show that the next one is still written.
    queue.send(broken);
    queue.send(numbered(1));
    OutgoingEvent ready;
    ready.type = "ready";
    // A non-finite "ready" is reported with "ready" in place of "event".
    ready.startTime = INFINITY;
    queue.writeReadyNow(ready);
  }
  EXPECT_EQ("{\"type\":\"error\",\"message\":\"1\"}\n", out.drain());
  const std::string errors = err.drain();
  EXPECT_NE(std::string::npos, errors.find("[mervane-speech-analyzer] failed to encode event: "));
  EXPECT_NE(std::string::npos, errors.find("[mervane-speech-analyzer] failed to encode ready: "));
  // Exactly two error lines: one for the queued event and one for "ready".
  EXPECT_EQ(2, std::count(errors.begin(), errors.end(), '\n'));
}

}  // namespace
