#include "Common/LineSplitter.h"

namespace mervane {

std::optional<std::string> LineSplitter::nextLine() {
  const auto end = buffer_.find('\n', start_);
  if (end == std::string::npos) {
    // Drop consumed bytes only once no complete line is left, so splitting stays linear.
    buffer_.erase(0, start_);
    start_ = 0;
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, end - start_);
  start_ = end + 1;
  return line;
}

}  // namespace mervane
