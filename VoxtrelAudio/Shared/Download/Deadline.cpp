/*
 * A deadline is the construction time plus the allowed seconds, where 0 allowed means no deadline.
 * Every method tests for that case first, so an unbounded deadline never passes and never shortens
 * a wait.
 */
#include "VoxtrelAudio/Shared/Download/Deadline.h"

#include <algorithm>
#include <cmath>

#include "VoxtrelAudio/Shared/Download/DownloadError.h"

namespace voxtrel {

Deadline::Deadline(double seconds) : allowed_(std::max(0.0, seconds)) {}

void Deadline::extend(double seconds) {
  // Extending an unbounded deadline would make it bounded, so only a positive allowance grows.
  // Negative extensions add nothing.
  if (allowed_ > 0.0) {
    allowed_ += std::max(0.0, seconds);
  }
}

bool Deadline::passed() const {
  return allowed_ > 0.0 && bound(0.0) <= 0.0;
}

double Deadline::bound(double seconds) const {
  if (allowed_ <= 0.0) {
    return seconds;
  }
  const double left = allowed_ - std::chrono::duration<double>(Clock::now() - start_).count();
  const double remaining = std::max(left, 0.0);
  // Example: 60 s allowed and 50 s elapsed. `bound(30)` returns 10, `bound(0)` returns 10, and
  // once 60 s have gone both return 0.
  return seconds > 0.0 ? std::min(seconds, remaining) : remaining;
}

void throwIfPassed(const Deadline& deadline, const std::string& path) {
  if (deadline.passed()) {
    // The allowance is rounded to whole seconds for the message only.
    throw DownloadError::limitExceeded(
        path, "not finished within " + std::to_string(std::lround(deadline.allowed())) +
                  " s, the time allowed for this model; what arrived is kept for the next run");
  }
}

}  // namespace voxtrel
