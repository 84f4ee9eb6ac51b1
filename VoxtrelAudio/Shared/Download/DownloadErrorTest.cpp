/*
 * Pins the exact description of every `DownloadErrorCase` and the retry and cancellation answers
 * for download errors, network errors and an unrelated exception type. Any change to a message or
 * a classification rule must update these rows.
 */
#include "VoxtrelAudio/Shared/Download/DownloadError.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

TEST(DownloadErrorTest, EveryCaseHasItsFixedDescription) {
  // Each row pairs an error with its expected text. The stalled row checks that 120.7 s is
  // truncated to 120, and the last row builds `invalidResponse` directly with no values.
  const std::vector<std::pair<DownloadError, std::string>> rows = {
      {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)", 2.0),
       "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
      {DownloadError::downloadFailed("a/b.bin", "HTTP error 404"),
       "Failed to download a/b.bin: HTTP error 404"},
      {DownloadError::modelNotFound("x.mlmodelc"), "Model file not found: x.mlmodelc"},
      {DownloadError::htmlErrorResponse("sub", "<html>"),
       "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <html>"},
      {DownloadError::invalidArtifact("w.bin", "empty file"),
       "Downloaded artifact for w.bin is invalid (empty file); refusing to cache it."},
      {DownloadError::stalled("w.bin", 120.7),
       "Download of w.bin stalled (no meaningful progress for 120s); cancelled for retry."},
      {DownloadError::networkDisabled("download(sortformer)"),
       "VoxtrelAudio offline mode: download(sortformer) blocked"},
      {DownloadError::modelMissing("sortformer", {"a.mlmodelc", "b.bin"}),
       "VoxtrelAudio offline mode: required models missing for sortformer: a.mlmodelc, b.bin"},
      {DownloadError(DownloadErrorCase::invalidResponse),
       "Received an invalid response from Hugging Face."},
  };
  for (const auto& [error, description] : rows) {
    EXPECT_EQ(description, std::string(error.what()));
  }
  // `caseText` names the case with its stored arguments and quotes the string argument.
  EXPECT_EQ("rateLimited(429, \"Rate limited while listing files (HTTP 429)\")",
            rows[0].first.caseText());
  EXPECT_EQ(2.0, rows[0].first.retryAfterSeconds());
}

TEST(DownloadErrorTest, TransientFailuresAreRetryable) {
  // Errors are held as `exception_ptr` and rethrown so that each reaches the classifiers as a
  // caught `std::exception`, exercising the `dynamic_cast` path.
  const std::vector<std::pair<std::exception_ptr, bool>> rows = {
      {std::make_exception_ptr(DownloadError::rateLimited(503, "m", std::nullopt)), true},
      {std::make_exception_ptr(DownloadError::stalled("p", 1)), true},
      {std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true},
      {std::make_exception_ptr(DownloadError::httpFailure("p", 500)), true},
      {std::make_exception_ptr(DownloadError::httpFailure("p", 599)), true},
      {std::make_exception_ptr(DownloadError::httpFailure("p", 404)), false},
      {std::make_exception_ptr(DownloadError::downloadFailed("p", "disk full")), false},
      {std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "<")), false},
      {std::make_exception_ptr(DownloadError::networkDisabled("op")), false},
      {std::make_exception_ptr(NetworkError(NetworkErrorKind::timedOut, "t")), true},
      {std::make_exception_ptr(NetworkError(NetworkErrorKind::connectionLost, "t")), true},
      {std::make_exception_ptr(NetworkError(NetworkErrorKind::cancelled, "t")), false},
      {std::make_exception_ptr(NetworkError(NetworkErrorKind::other, "t")), false},
      {std::make_exception_ptr(std::runtime_error("corrupt model")), false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      std::rethrow_exception(rows[i].first);
    } catch (const std::exception& error) {
      EXPECT_EQ(rows[i].second, isRetryable(error)) << "row " << i << ": " << error.what();
      // Row 11 is the cancelled `NetworkError`, and every other row must not count as a
      // cancellation.
      EXPECT_EQ(i == 11, isCancellation(error)) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace voxtrel
