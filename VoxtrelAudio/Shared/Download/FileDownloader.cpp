/*
 * Runs one transfer of one file through two side files next to its destination: the partial file
 * that receives the bytes, and a validator file holding the ETag or Last-Modified value the server
 * gave. download first uses these files to decide whether to finish at once, resume or start over.
 * It then streams the body through HttpSession: onHead chooses between appending and truncating,
 * and onData checks the running count `written` against the size limit. finish is the one path in
 * this file into the destination: it validates the partial and renames it, or deletes both side
 * files and rethrows. Each change of the byte count goes to onBytes_, including the drop to 0 on a
 * restart.
 */
#include "VoxtrelAudio/Shared/Download/FileDownloader.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "Common/TextTrim.h"
#include "VoxtrelAudio/Shared/Download/ArtifactValidation.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"
#include "VoxtrelAudio/Shared/Download/StallWatchdog.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

// Returns the stored validator with surrounding whitespace trimmed; a missing or empty file gives
// an empty string, which download treats as having no validator.
std::string readValidator(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return std::string(mervane::trimWhitespace(text.str()));
}

// Truncates, so a longer older validator leaves no trailing bytes behind.
void writeValidator(const fs::path& file, const std::string& value) {
  std::ofstream out(file, std::ios::trunc);
  out << value;
}

// Errors are ignored, so removing files that do not exist is harmless.
void discard(const fs::path& partial, const fs::path& validator) {
  std::error_code ignored;
  fs::remove(partial, ignored);
  fs::remove(validator, ignored);
}

// First byte of a "bytes START-END/TOTAL" Content-Range.
std::optional<std::int64_t> rangeStart(const std::optional<std::string>& contentRange) {
  if (!contentRange || !contentRange->starts_with("bytes ")) {
    return std::nullopt;
  }
  try {
    return std::stoll(contentRange->substr(6));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failed validation removes both side files before rethrowing, so the next attempt starts from
// byte 0 instead of resuming bad bytes.
void finish(const FileDownloadRequest& request, const std::optional<std::string>& contentType,
            const fs::path& partial, const fs::path& validator) {
  try {
    validateArtifact(request.path, contentType, partial, request.expectedSize);
  } catch (const DownloadError&) {
    discard(partial, validator);
    throw;
  }
  std::error_code ignored;
  // The validator goes before the rename, so a finished file has no validator left beside it.
  fs::remove(validator, ignored);
  fs::rename(partial, request.destination);
}

}  // namespace

FileDownloader::FileDownloader(HttpSession& session, const DownloadConfig& config,
                               std::function<void(std::int64_t)> onBytes)
    : session_(session), config_(config), onBytes_(std::move(onBytes)) {}

void FileDownloader::download(const FileDownloadRequest& request, int attempt) const {
  const fs::path partial = partialPath(request.destination);
  const fs::path validatorFile = validatorPath(request.destination);
  std::error_code error;
  // The bytes already on disk set the resume point; with no partial file this is 0.
  std::int64_t offset =
      fs::exists(partial, error) ? static_cast<std::int64_t>(fs::file_size(partial, error)) : 0;
  const std::string validator = offset > 0 ? readValidator(validatorFile) : std::string();
  // A partial that already reaches its listed size is handed to finish without a request: with
  // 6000 bytes listed and 6000 on disk, the attempt ends here. If validation fails, finish has
  // deleted both files and the attempt carries on as a fresh download.
  if (offset > 0 && request.expectedSize >= 1 && offset >= request.expectedSize) {
    onBytes_(offset);
    try {
      finish(request, std::nullopt, partial, validatorFile);
      return;
    } catch (const DownloadError&) {
      offset = 0;
    }
  }
  // Without a validator, If-Range cannot be sent, so the partial is dropped rather than resumed.
  if (offset > 0 && validator.empty()) {
    discard(partial, validatorFile);
    offset = 0;
  }
  // Also clears a stale validator or an empty partial before a fresh start.
  if (offset == 0) {
    discard(partial, validatorFile);
  }

  HttpRequest http{request.url, {}, true, config_.timeout};
  if (offset > 0) {
    // With If-Range the server answers 206 with the remainder only while the stored validator
    // still matches; otherwise it sends the whole body with a 2xx status other than 206, which
    // onHead handles as a restart.
    http.headers = {"Range: bytes=" + std::to_string(offset) + "-", "If-Range: " + validator};
    logger_.info("Resuming " + request.path + " from byte " + std::to_string(offset) +
                 " (attempt " + std::to_string(attempt) + ")");
  }

  // The callback only logs. The stall itself reaches the transfer through the cancel predicate
  // given to stream. The log shows the window cut to whole seconds, so 0.2 prints as "0s".
  StallWatchdog watchdog(config_.stallWindow, config_.minStallBytes, [&] {
    logger_.warning("Download of " + request.path + " stalled (<" +
                    std::to_string(config_.minStallBytes) + " bytes in " +
                    std::to_string(static_cast<long long>(config_.stallWindow)) +
                    "s); cancelling for retry.");
  });
  std::ofstream out;
  std::optional<std::string> contentType;
  std::int64_t written = offset;
  // Reports the bytes already on disk before any body arrives.
  onBytes_(written);

  const auto onHead = [&](const HttpResponseHead& head) {
    const long status = head.status;
    // The Retry-After hint is read against the current time; with no such header the error carries
    // no hint.
    if (status == 429 || status == 503) {
      const auto retryAfter = head.header("retry-after");
      throw DownloadError::rateLimited(
          static_cast<int>(status),
          "Rate limited while downloading " + request.path + " (HTTP " + std::to_string(status) +
              ")",
          retryAfter ? parseRetryAfter(*retryAfter, std::chrono::system_clock::now())
                     : std::nullopt);
    }
    // The partial is deleted, so the retry sends no Range and begins at byte 0.
    if (status == 416) {
      discard(partial, validatorFile);
      onBytes_(0);
      throw DownloadError::invalidArtifact(request.path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299) {
      throw DownloadError::httpFailure(request.path, status);
    }
    contentType = head.header("content-type");
    // Only a 206 answer to a request that asked for a range counts as a resume.
    const bool resumed = status == 206 && offset > 0;
    // The body must start exactly where the partial ends, or appending would misplace bytes.
    if (resumed && rangeStart(head.header("content-range")) != offset) {
      discard(partial, validatorFile);
      onBytes_(0);
      throw DownloadError::invalidArtifact(request.path, "unexpected resume range");
    }
    // A full body replaces the partial: the count and progress go back to 0, and the new ETag, or
    // else Last-Modified, becomes the validator.
    if (!resumed) {
      written = 0;
      onBytes_(0);
      const auto fresh = head.header("etag") ? head.header("etag") : head.header("last-modified");
      if (fresh) {
        writeValidator(validatorFile, *fresh);
      } else {
        // With no validator header the file is removed, so a cut in this transfer leads to a fresh
        // start next time.
        fs::remove(validatorFile, error);
      }
    }
    out.open(partial, std::ios::binary | (resumed ? std::ios::app : std::ios::trunc));
    if (!out) {
      throw DownloadError::downloadFailed(request.path, "cannot write " + partial.string());
    }
  };
  // 4 << 30 is 4 GiB, used only when the listing gave no size.
  const std::int64_t limit = request.expectedSize >= 1 ? request.expectedSize : kMaxUnlistedBytes;
  const auto onData = [&](std::string_view data) {
    // The check comes before writing, so the partial never exceeds the limit: with 6000 listed,
    // 5000 written and a 2000-byte chunk, 7000 > 6000 stops the transfer.
    if (written + static_cast<std::int64_t>(data.size()) > limit) {
      out.close();
      discard(partial, validatorFile);
      onBytes_(0);
      throw DownloadError::invalidArtifact(
          request.path, "body longer than the " + std::to_string(limit) + " bytes " +
                            (request.expectedSize >= 1 ? "listed" : "allowed for a file") +
                            "; deleted");
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A write failure keeps the partial and its validator for a later resume.
    if (!out) {
      throw DownloadError::downloadFailed(request.path, "cannot write " + partial.string());
    }
    written += static_cast<std::int64_t>(data.size());
    watchdog.addBytes(static_cast<std::int64_t>(data.size()));
    onBytes_(written);
  };
  try {
    session_.stream(http, onHead, onData, [&] { return watchdog.stalled(); });
    watchdog.stop();
  } catch (const NetworkError&) {
    watchdog.stop();
    // A cancellation caused by the watchdog turns the network error into a stall error; any other
    // network error passes through unchanged.
    if (watchdog.stalled()) {
      throw DownloadError::stalled(request.path, config_.stallWindow);
    }
    throw;
  }
  // close flushes the stream, so this check catches write errors that surface only at the end.
  out.close();
  if (!out) {
    throw DownloadError::downloadFailed(request.path, "cannot write " + partial.string());
  }
  finish(request, contentType, partial, validatorFile);
}

}  // namespace voxtrel
