#include "Common/LineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Common/Utf8Text.h"

namespace mervane {

bool LineWriter::writeLine(std::string_view line) {
  std::string bytes = text_ == Text::printable ? printableLine(line) : std::string(line);
  bytes += '\n';
  std::scoped_lock lock(mutex_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (firstFailure_ == 0) {
        firstFailure_ = errno;
      }
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

int LineWriter::firstFailure() const {
  std::scoped_lock lock(mutex_);
  return firstFailure_;
}

LineWriter& LineWriter::standardOutput() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

LineWriter& LineWriter::standardError() {
  static LineWriter writer(STDERR_FILENO, Text::printable);
  return writer;
}

}  // namespace mervane
