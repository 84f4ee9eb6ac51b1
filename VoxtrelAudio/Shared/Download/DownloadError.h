#pragma once
// Errors of the download layer: `DownloadError` with its fixed descriptions, and `NetworkError`
// for transfers that failed below HTTP (time-outs, refused connections, lost connections).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class DownloadErrorCase {
  rateLimited,        // (statusCode, message)
  downloadFailed,     // (path, underlying description)
  modelNotFound,      // (path)
  htmlErrorResponse,  // (path, snippet)
  invalidArtifact,    // (path, reason)
  stalled,            // (path, window in seconds)
  networkDisabled,    // (operation)
  modelMissing,       // (repo, missing names joined by ", ")
  invalidResponse,
};

std::string_view caseName(DownloadErrorCase code);
std::string describe(DownloadErrorCase code, const mervane::ErrorValues& values);

class DownloadError : public mervane::ComponentError<DownloadErrorCase> {
 public:
  using ComponentError::ComponentError;

  static DownloadError rateLimited(int statusCode, const std::string& message,
                                   std::optional<double> retryAfterSeconds);
  // A response outside 200-299; the status decides whether the failure is retried.
  static DownloadError httpFailure(const std::string& path, long statusCode);
  static DownloadError downloadFailed(const std::string& path, const std::string& underlying);
  static DownloadError modelNotFound(const std::string& path);
  static DownloadError htmlErrorResponse(const std::string& path, const std::string& snippet);
  static DownloadError invalidArtifact(const std::string& path, const std::string& reason);
  static DownloadError stalled(const std::string& path, double windowSeconds);
  static DownloadError networkDisabled(const std::string& operation);
  static DownloadError modelMissing(const std::string& repo, const std::vector<std::string>& names);
  // `downloadFailed` for a hub that went past a bound of the download layer (its deadline, the
  // size or depth of a listing): neither retried nor cured by fetching the cache again.
  static DownloadError limitExceeded(const std::string& path, const std::string& what);

  // The server's Retry-After hint of a rate-limit answer, in seconds.
  std::optional<double> retryAfterSeconds() const { return retryAfterSeconds_; }
  // The HTTP status behind `downloadFailed`, when the failure was an HTTP answer.
  std::optional<long> httpStatus() const { return httpStatus_; }
  bool exceededLimit() const { return exceededLimit_; }

 private:
  std::optional<double> retryAfterSeconds_;
  std::optional<long> httpStatus_;
  bool exceededLimit_ = false;
};

// Why a transfer failed below HTTP.
enum class NetworkErrorKind {
  timedOut,
  cannotConnect,
  cannotFindHost,
  connectionLost,
  dnsFailure,
  secureConnectionFailed,
  resourceUnavailable,
  cancelled,
  other,
};

class NetworkError : public std::runtime_error {
 public:
  NetworkError(NetworkErrorKind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  NetworkErrorKind kind() const { return kind_; }

 private:
  NetworkErrorKind kind_;
};

// A failure worth another attempt: transient network failures, rate limits, stalls, invalid
// artifacts and server errors (HTTP 500-599).
bool isRetryable(const std::exception& error);
// A cancelled transfer.
bool isCancellation(const std::exception& error);
// A `limitExceeded` error.
bool isLimitExceeded(const std::exception& error);

}  // namespace voxtrel
