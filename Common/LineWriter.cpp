/*
 * Writes whole lines to a descriptor. `writeAll` loops over ::write until every byte is out.
 * `writeLine` builds the full line, made printable when the writer asks for it, before taking the
 * lock. Each line then goes out in one locked `writeAll`, so lines from different threads cannot
 * interleave.
 */
#include "Common/LineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Common/Utf8Text.h"

namespace mervane {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A write that reports 0 bytes would loop forever, so it is treated as a failure with EIO.
      return n < 0 ? errno : EIO;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool LineWriter::writeLine(std::string_view line) {
  std::string bytes = text_ == Text::printable ? printableLine(line) : std::string(line);
  bytes += '\n';
  std::scoped_lock lock(mutex_);
  if (const int error = writeAll(fd_, bytes)) {
    // Only the first errno is kept; later failures still return false but leave it unchanged.
    if (firstFailure_ == 0) {
      firstFailure_ = error;
    }
    return false;
  }
  return true;
}

int LineWriter::firstFailure() const {
  std::scoped_lock lock(mutex_);
  return firstFailure_;
}

LineWriter& LineWriter::standardOutput() {
  // A function-local static is created once, on first use, even when several threads call at the
  // same time.
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

LineWriter& LineWriter::standardError() {
  static LineWriter writer(STDERR_FILENO, Text::printable);
  return writer;
}

}  // namespace mervane
