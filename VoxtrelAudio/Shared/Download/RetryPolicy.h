#pragma once
// Retries of one download step: exponential back-off from a minimum, or the server's Retry-After
// hint (capped at 30 s) when that is longer. Thread-safe (no state).

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace voxtrel {

class Logger;

// Waits the given number of seconds; injectable so that tests need not wait.
using Sleeper = std::function<void(double seconds)>;
// The real wait.
void sleepSeconds(double seconds);

struct RetryPolicy {
  static constexpr double kMaxRetryAfterSeconds = 30.0;

  int maxAttempts = 4;
  double minBackoffSeconds = 1.0;

  // Runs `attempt(n)` for n = 1, 2, ... until it returns, retrying retryable failures while
  // attempts remain; the last failure is rethrown.
  void withRetry(std::string_view label, const std::function<void(int attempt)>& attempt,
                 const Sleeper& sleep, const Logger& logger) const;

  // The wait before attempt n + 1; `serverHintWon` tells whether Retry-After decided it.
  double delayAfter(int attempt, std::optional<double> retryAfterSeconds,
                    bool& serverHintWon) const;
};

// A Retry-After value: seconds, or an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT") relative to
// `now`. Negative or unreadable values give nothing.
std::optional<double> parseRetryAfter(std::string_view value,
                                      std::chrono::system_clock::time_point now);

}  // namespace voxtrel
