#pragma once
// The time left for one model's fetch (listing, every file, retries and the waits between
// them), so that a hub that answers slowly or not at all cannot hold a run for long.
// Set up before the transfers start and only read while they run.

#include <chrono>
#include <string>

namespace voxtrel {

class Deadline {
 public:
  // `seconds` <= 0: no deadline.
  explicit Deadline(double seconds);

  void extend(double seconds);
  bool passed() const;
  // `seconds` (0 for unbounded) shortened to the time left; the time left when unbounded.
  double bound(double seconds) const;
  // The seconds allowed so far.
  double allowed() const { return allowed_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  double allowed_ = 0.0;
};

// Throws `DownloadError::limitExceeded` for `path` once the deadline has passed.
void throwIfPassed(const Deadline& deadline, const std::string& path);

}  // namespace voxtrel
