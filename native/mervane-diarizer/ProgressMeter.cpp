#include "ProgressMeter.h"

#include <unistd.h>

#include <algorithm>

#include "Common/LineWriter.h"

namespace mervane::diarizer {

ProgressMeter::ProgressMeter(int fd, bool shown, std::string step)
    : fd_(fd), shown_(shown), step_(std::move(step)) {}

ProgressMeter::ProgressMeter(std::string step)
    : ProgressMeter(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, std::move(step)) {}

ProgressMeter::~ProgressMeter() {
  finish();
}

void ProgressMeter::update(long long done, long long total) {
  if (!shown_ || total <= 0) {
    return;
  }
  const int percent = static_cast<int>(std::clamp(done * 100 / total, 0LL, 100LL));
  if (percent == percent_) {
    return;
  }
  percent_ = percent;
  write("\r[diarizer] " + step_ + ": " + std::to_string(percent) + "%");
}

void ProgressMeter::finish() {
  if (shown_ && percent_ >= 0) {
    // Back to the start of the line and erase it, so the next line starts clean.
    write("\r\033[K");
  }
  percent_ = -1;
}

void ProgressMeter::write(const std::string& text) const {
  // Progress is a courtesy: a terminal that refuses it changes nothing.
  writeAll(fd_, text);
}

}  // namespace mervane::diarizer
