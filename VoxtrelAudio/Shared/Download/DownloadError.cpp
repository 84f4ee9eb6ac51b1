/*
 * Implements the text and the classification of download errors. `caseName` and `describe` turn
 * each case and its stored values into text, which the tests show as the error's `what()`. Each
 * factory stores its arguments in the order `describe` reads them through `textAt`. The
 * classifiers (`isRetryable`, `isCancellation`, `isLimitExceeded`) accept any `std::exception` and
 * use `dynamic_cast`, so callers can pass whatever they caught.
 */
#include "VoxtrelAudio/Shared/Download/DownloadError.h"

namespace voxtrel {

using mervane::ErrorValues;
using mervane::textAt;

std::string_view caseName(DownloadErrorCase code) {
  switch (code) {
    case DownloadErrorCase::rateLimited:
      return "rateLimited";
    case DownloadErrorCase::downloadFailed:
      return "downloadFailed";
    case DownloadErrorCase::modelNotFound:
      return "modelNotFound";
    case DownloadErrorCase::htmlErrorResponse:
      return "htmlErrorResponse";
    case DownloadErrorCase::invalidArtifact:
      return "invalidArtifact";
    case DownloadErrorCase::stalled:
      return "stalled";
    case DownloadErrorCase::networkDisabled:
      return "networkDisabled";
    case DownloadErrorCase::modelMissing:
      return "modelMissing";
    case DownloadErrorCase::invalidResponse:
      return "invalidResponse";
  }
  // Reached only for a value outside the enumerators.
  return "invalidResponse";
}

std::string describe(DownloadErrorCase code, const ErrorValues& values) {
  switch (code) {
    case DownloadErrorCase::rateLimited:
      // Index 0 holds the status code; only the message at index 1 appears in the text.
      return "Hugging Face rate limit encountered: " + textAt(values, 1);
    case DownloadErrorCase::downloadFailed:
      return "Failed to download " + textAt(values, 0) + ": " + textAt(values, 1);
    case DownloadErrorCase::modelNotFound:
      return "Model file not found: " + textAt(values, 0);
    case DownloadErrorCase::htmlErrorResponse:
      return "HuggingFace returned HTML instead of JSON for " + textAt(values, 0) +
             " (rate limit or server issue): " + textAt(values, 1);
    case DownloadErrorCase::invalidArtifact:
      return "Downloaded artifact for " + textAt(values, 0) + " is invalid (" + textAt(values, 1) +
             "); refusing to cache it.";
    case DownloadErrorCase::stalled: {
      // `stalled` stores the window as a double. The cast truncates it, so 120.7 prints as "120s".
      const double window = values.size() > 1 ? std::get<double>(values[1].value) : 0.0;
      return "Download of " + textAt(values, 0) + " stalled (no meaningful progress for " +
             std::to_string(static_cast<long long>(window)) + "s); cancelled for retry.";
    }
    case DownloadErrorCase::networkDisabled:
      return "VoxtrelAudio offline mode: " + textAt(values, 0) + " blocked";
    case DownloadErrorCase::modelMissing:
      return "VoxtrelAudio offline mode: required models missing for " + textAt(values, 0) + ": " +
             textAt(values, 1);
    case DownloadErrorCase::invalidResponse:
      // This case carries no values.
      return "Received an invalid response from Hugging Face.";
  }
  return {};
}

DownloadError DownloadError::rateLimited(int statusCode, const std::string& message,
                                         std::optional<double> retryAfterSeconds) {
  // The values are stored in the order (status code, message) that `describe` expects.
  DownloadError error(DownloadErrorCase::rateLimited, {statusCode, message});
  error.retryAfterSeconds_ = retryAfterSeconds;
  return error;
}

DownloadError DownloadError::httpFailure(const std::string& path, long statusCode) {
  // The status is kept beside the text so `isRetryable` can decide by number instead of parsing
  // "HTTP error 404".
  DownloadError error = downloadFailed(path, "HTTP error " + std::to_string(statusCode));
  error.httpStatus_ = statusCode;
  return error;
}

DownloadError DownloadError::downloadFailed(const std::string& path,
                                            const std::string& underlying) {
  return DownloadError(DownloadErrorCase::downloadFailed, {path, underlying});
}

DownloadError DownloadError::modelNotFound(const std::string& path) {
  return DownloadError(DownloadErrorCase::modelNotFound, {path});
}

DownloadError DownloadError::htmlErrorResponse(const std::string& path,
                                               const std::string& snippet) {
  return DownloadError(DownloadErrorCase::htmlErrorResponse, {path, snippet});
}

DownloadError DownloadError::invalidArtifact(const std::string& path, const std::string& reason) {
  return DownloadError(DownloadErrorCase::invalidArtifact, {path, reason});
}

DownloadError DownloadError::stalled(const std::string& path, double windowSeconds) {
  return DownloadError(DownloadErrorCase::stalled, {path, windowSeconds});
}

DownloadError DownloadError::networkDisabled(const std::string& operation) {
  return DownloadError(DownloadErrorCase::networkDisabled, {operation});
}

DownloadError DownloadError::modelMissing(const std::string& repo,
                                          const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    // Example: {"a.mlmodelc", "b.bin"} joins to "a.mlmodelc, b.bin", and an empty list gives an
    // empty string.
    joined += (joined.empty() ? "" : ", ") + name;
  }
  return DownloadError(DownloadErrorCase::modelMissing, {repo, joined});
}

DownloadError DownloadError::limitExceeded(const std::string& path, const std::string& what) {
  // No HTTP status is stored, so `isRetryable` returns false for it, and the separate flag lets
  // `isLimitExceeded` tell it apart from other `downloadFailed` errors.
  DownloadError error = downloadFailed(path, what);
  error.exceededLimit_ = true;
  return error;
}

bool isRetryable(const std::exception& error) {
  // `NetworkError` is tested first; it does not derive from `DownloadError`.
  if (const auto* network = dynamic_cast<const NetworkError*>(&error)) {
    switch (network->kind()) {
      case NetworkErrorKind::timedOut:
      case NetworkErrorKind::cannotConnect:
      case NetworkErrorKind::cannotFindHost:
      case NetworkErrorKind::connectionLost:
      case NetworkErrorKind::dnsFailure:
      case NetworkErrorKind::secureConnectionFailed:
      case NetworkErrorKind::resourceUnavailable:
        return true;
      case NetworkErrorKind::cancelled:
      case NetworkErrorKind::other:
        return false;
    }
    // Reached only for a kind outside the enumerators.
    return false;
  }
  const auto* download = dynamic_cast<const DownloadError*>(&error);
  if (!download) {
    // Any other exception type, such as a plain `std::runtime_error`, is not retried.
    return false;
  }
  switch (download->code()) {
    case DownloadErrorCase::rateLimited:
    case DownloadErrorCase::stalled:
    case DownloadErrorCase::invalidArtifact:
      return true;
    case DownloadErrorCase::downloadFailed: {
      const auto status = download->httpStatus();
      // Only an HTTP status from 500 through 599 is retried. A 404, or a `downloadFailed` built
      // without a status, is not.
      return status && *status >= 500 && *status <= 599;
    }
    case DownloadErrorCase::modelNotFound:
    case DownloadErrorCase::htmlErrorResponse:
    case DownloadErrorCase::networkDisabled:
    case DownloadErrorCase::modelMissing:
    case DownloadErrorCase::invalidResponse:
      return false;
  }
  return false;
}

bool isCancellation(const std::exception& error) {
  const auto* network = dynamic_cast<const NetworkError*>(&error);
  // Only the `cancelled` kind counts; a `DownloadError` never does.
  return network && network->kind() == NetworkErrorKind::cancelled;
}

bool isLimitExceeded(const std::exception& error) {
  // True only for errors built through `limitExceeded`.
  const auto* download = dynamic_cast<const DownloadError*>(&error);
  return download && download->exceededLimit();
}

}  // namespace voxtrel
