#include "Common/LineSplitter.h"

#include <algorithm>

namespace mervane {

std::optional<std::string> LineSplitter::nextLine() {
  // Bytes already searched are never searched again, so a long line arriving in many small reads
  // costs linear time.
  const auto end = buffer_.find('\n', std::max(start_, searched_));
  if (end == std::string::npos) {
    buffer_.erase(0, start_);
    if (buffer_.size() > cutAt_) {
      buffer_.resize(cutAt_);
    }
    searched_ = buffer_.size();
    start_ = 0;
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, std::min(end - start_, cutAt_));
  start_ = end + 1;
  searched_ = start_;
  return line;
}

}  // namespace mervane
