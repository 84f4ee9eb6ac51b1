/*
 * Tests the retry helpers through tables and recorded runs. One table holds Retry-After strings
 * checked against a fixed clock, and another holds delayAfter inputs with their expected waits and
 * winners. A withRetry run fails twice with retryable errors and then succeeds, and its sleeper
 * records the waits rather than sleeping. The last test checks the two ways the loop stops. Stderr
 * is captured to inspect what the Logger wrote.
 */
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"

#include <gtest/gtest.h>

#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicyTest, RetryAfterReadsSecondsAndHttpDates) {
  // A fixed clock makes the date rows exact: the date thirty seconds later gives 30.0, and the one
  // twenty seconds earlier gives nothing.
  const auto now = std::chrono::system_clock::from_time_t(1790000000);  // Sep 21 2026 14:13:20 GMT
  // The PST row fails the zone check, and the long-weekday, two-digit-year row fails the fixed
  // 29-character layout.
  const std::vector<std::pair<std::string, std::optional<double>>> rows = {
      {"3", 3.0},
      {" 2.5 ", 2.5},
      {"0", 0.0},
      {"-4", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Mon, 21 Sep 2026 14:13:50 GMT", 30.0},
      {"Mon, 21 Sep 2026 14:13:00 GMT", std::nullopt},
      {"Mon, 21 Sep 2026 14:13:50 PST", std::nullopt},
      {"Monday, 21-Sep-26 14:13:50 GMT", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(expected, parseRetryAfter(text, now)) << text;
  }
}

TEST(RetryPolicyTest, DelayDoublesAndServerHintWinsUpToThirtySeconds) {
  // With a minimum of 1.0, the back-off for attempts 1 to 3 is 1, 2 and 4 s.
  const RetryPolicy policy{4, 1.0};
  struct Row {
    int attempt;
    std::optional<double> hint;
    double delay;
    bool serverWon;
  };
  // A hint of 3 beats back-off 1 at attempt 1 but loses to 4 at attempt 3; a hint of 100 is capped
  // to 30.
  const std::vector<Row> rows = {{1, std::nullopt, 1.0, false}, {2, std::nullopt, 2.0, false},
                                 {3, std::nullopt, 4.0, false}, {1, 3.0, 3.0, true},
                                 {3, 3.0, 4.0, false},          {1, 100.0, 30.0, true}};
  for (const auto& row : rows) {
    bool won = false;
    EXPECT_EQ(row.delay, policy.delayAfter(row.attempt, row.hint, won)) << row.attempt;
    EXPECT_EQ(row.serverWon, won) << row.attempt;
  }
}

TEST(RetryPolicyTest, RetriesTransientFailuresAndLogsTheWait) {
  // With a minimum of 0.5, the first wait is the server's 3.0 (beating 0.5) and the second is
  // back-off 0.5 × 2 = 1.0.
  const RetryPolicy policy{4, 0.5};
  std::vector<double> waits;
  int calls = 0;
  testing::internal::CaptureStderr();
  policy.withRetry(
      "w.bin",
      [&](int attempt) {
        // Checks that attempt numbers run 1, 2, 3 in step with the real calls.
        EXPECT_EQ(++calls, attempt);
        if (attempt == 1) {
          // Both thrown errors are retryable; the third attempt returns normally, which ends the
          // loop.
          throw DownloadError::rateLimited(429, "busy", 3.0);
        }
        if (attempt == 2) {
          throw NetworkError(NetworkErrorKind::timedOut, "Timeout was reached");
        }
      },
      [&](double seconds) { waits.push_back(seconds); }, Logger("RetryPolicyTest"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(3, calls);
  // Exact equality holds because 3.0 and 1.0 are exact in binary.
  EXPECT_EQ((std::vector<double>{3.0, 1.0}), waits);
  EXPECT_NE(std::string::npos,
            log.find("Download attempt 1 for w.bin failed: Hugging Face rate limit encountered: "
                     "busy. Retrying in 3.0s (server Retry-After)."));
  EXPECT_NE(std::string::npos, log.find("Download attempt 2 for w.bin failed: Timeout was "
                                        "reached. Retrying in 1.0s."));
}

TEST(RetryPolicyTest, StopsAtLastAttemptOrFirstPermanentFailure) {
  // Three attempts with zero back-off, so the loop never waits even with a real sleeper.
  const RetryPolicy policy{3, 0.0};
  int calls = 0;
  const auto noWait = [](double) {};
  const Logger logger("RetryPolicyTest");
  testing::internal::CaptureStderr();
  EXPECT_THROW(
      policy.withRetry(
          "a", [&](int) { ++calls, throw DownloadError::stalled("a", 1); }, noWait, logger),
      DownloadError);
  EXPECT_EQ(3, calls);
  calls = 0;
  EXPECT_THROW(
      policy.withRetry(
          "a", [&](int) { ++calls, throw DownloadError::httpFailure("a", 404); }, noWait, logger),
      DownloadError);
  // The captured output is discarded; capturing only keeps the retry warnings out of the test
  // output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace voxtrel
