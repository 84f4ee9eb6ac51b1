#pragma once
// Writes whole lines to a file descriptor: each line is one write (retried until every byte is
// out), so lines from one writer never interleave and nothing sits in a buffer. Thread-safe.

#include <mutex>
#include <string_view>

namespace mervane {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes `line` followed by one line feed. Returns false when the descriptor refused it.
  bool writeLine(std::string_view line);

  static LineWriter& standardOutput();
  static LineWriter& standardError();

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace mervane
