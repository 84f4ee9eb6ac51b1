/*
 * Runs one download step in a retry loop and works out how long to wait between attempts,
 * including from the Retry-After value a server sends. withRetry calls the step with attempt
 * numbers counting from 1 and catches any std::exception. It rethrows when attempts run out or
 * isRetryable rejects the error; otherwise it asks delayAfter for the wait, passing the
 * Retry-After seconds a DownloadError carries. The wait is logged and handed to the injected
 * sleeper, so tests can record delays instead of blocking. parseRetryAfter produces those hints
 * from plain seconds or from an HTTP date measured against a clock the caller supplies.
 */
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "Common/TextTrim.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

namespace {

// Accepts only a string that is entirely an int: trailing text, an empty string or an overflow
// gives nothing, so "07" parses but "7x" does not.
std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" in English, GMT or UTC.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // Kept in calendar order so a month's index is its tm_mon value directly: "Oct" sits at index 9.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Wed, 21 Oct 2026 07:28:00 GMT"
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  // The length and separator checks above pin every field to a fixed offset, so the zone is
  // exactly the three characters after offset 26.
  const auto zone = text.substr(26);
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto day = number(text.substr(5, 2));
  const auto year = number(text.substr(12, 4));
  const auto hour = number(text.substr(17, 2));
  const auto minute = number(text.substr(20, 2));
  const auto second = number(text.substr(23, 2));
  // Only GMT and UTC are accepted because the fields are converted as UTC below.
  if ((zone != "GMT" && zone != "UTC") || month == kMonths.end() || !day || !year || !hour ||
      !minute || !second) {
    return std::nullopt;
  }
  // Value-initialised, so the fields that are not set here start at zero.
  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = static_cast<int>(month - kMonths.begin());
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // timegm reads the fields as UTC rather than local time, so the result does not depend on the
  // machine's time zone.
  return ::timegm(&fields);
}

// Formats the delay for the log line with one decimal: 3 gives "3.0" and 1.5 gives "1.5".
std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The value is trimmed first, so " 2.5 " reads as 2.5. The number form is tried before the date
// form. An empty value gives nothing.
std::optional<double> parseRetryAfter(std::string_view value,
                                      std::chrono::system_clock::time_point now) {
  const auto text = mervane::trimWhitespace(value);
  if (text.empty()) {
    return std::nullopt;
  }
  double seconds = 0.0;
  // from_chars for double also accepts "inf" and "nan", which is why the finiteness check follows.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc() && end == text.data() + text.size()) {
    return seconds >= 0.0 && std::isfinite(seconds) ? std::optional(seconds) : std::nullopt;
  }
  // Anything that is not a whole number is read as an HTTP date.
  const auto date = parseHttpDate(text);
  if (!date) {
    return std::nullopt;
  }
  // Seconds from now until the date: a date 30 s after now gives 30.0. A date in the past gives
  // nothing; a date equal to now gives 0.
  const double until =
      std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*date) - now).count();
  return until >= 0.0 ? std::optional(until) : std::nullopt;
}

double RetryPolicy::delayAfter(int attempt, std::optional<double> retryAfterSeconds,
                               bool& serverHintWon) const {
  // Back-off doubles per attempt: with a minimum of 1.0, attempts 1, 2 and 3 give 1, 2 and 4 s.
  const double backoff = minBackoffSeconds * std::pow(2.0, attempt - 1);
  const double hint = retryAfterSeconds ? std::min(*retryAfterSeconds, kMaxRetryAfterSeconds) : 0;
  // The hint is reported as the winner only when it is strictly longer. A tie counts as back-off,
  // and a hint of 100 at attempt 1 is capped to 30, which still wins over 1.
  serverHintWon = retryAfterSeconds && hint > backoff;
  return std::max(backoff, hint);
}

void RetryPolicy::withRetry(std::string_view label, const std::function<void(int attempt)>& attempt,
                            const Sleeper& sleep, const Logger& logger) const {
  // The loop has no exit test; it ends only by returning on success or by rethrowing.
  for (int n = 1;; ++n) {
    try {
      attempt(n);
      return;
    } catch (const std::exception& error) {
      if (n >= maxAttempts || !isRetryable(error)) {
        // A bare throw rethrows the caught object with its dynamic type, so callers can still
        // catch DownloadError. Exceptions not derived from std::exception are not caught at all.
        throw;
      }
      // Only a DownloadError can carry a Retry-After hint; other retryable errors, such as network
      // errors, wait the back-off alone.
      const auto* download = dynamic_cast<const DownloadError*>(&error);
      bool serverHintWon = false;
      const double delay =
          delayAfter(n, download ? download->retryAfterSeconds() : std::nullopt, serverHintWon);
      logger.warning("Download attempt " + std::to_string(n) + " for " + std::string(label) +
                     " failed: " + error.what() + ". Retrying in " + oneDecimal(delay) + "s" +
                     (serverHintWon ? " (server Retry-After)" : "") + ".");
      // The warning is written before sleeping, so it appears while the wait is still running.
      sleep(delay);
    }
  }
}

}  // namespace voxtrel
