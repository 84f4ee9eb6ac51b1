#pragma once
// Writes whole lines to a file descriptor: each line is one write (retried until every byte is
// out), so lines from one writer never interleave and nothing sits in a buffer. Thread-safe.
// The standard-error writer makes every line printable (see `printableLine`), so that bytes from
// a corrupt file or a file name never reach a terminal or a log raw.

#include <mutex>
#include <string_view>

namespace mervane {

// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes. Returns 0, or
// the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

class LineWriter {
 public:
  enum class Text { asGiven, printable };

  explicit LineWriter(int fd, Text text = Text::asGiven) : fd_(fd), text_(text) {}

  // Writes `line` followed by one line feed. Returns false when the descriptor refused it.
  bool writeLine(std::string_view line);

  // The errno of the first write the descriptor refused; 0 while every write went out.
  int firstFailure() const;

  static LineWriter& standardOutput();
  static LineWriter& standardError();

 private:
  mutable std::mutex mutex_;
  int fd_;
  Text text_;
  int firstFailure_ = 0;
};

}  // namespace mervane
