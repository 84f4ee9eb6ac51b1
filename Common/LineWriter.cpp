#include "Common/LineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace mervane {

bool LineWriter::writeLine(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  std::scoped_lock lock(mutex_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

LineWriter& LineWriter::standardOutput() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

LineWriter& LineWriter::standardError() {
  static LineWriter writer(STDERR_FILENO);
  return writer;
}

}  // namespace mervane
