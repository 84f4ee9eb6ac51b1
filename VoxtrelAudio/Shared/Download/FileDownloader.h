#pragma once
// One attempt at downloading one file into the cache: resumes a partial file with Range and
// If-Range when a validator was stored, streams into "<name>.partial" under a stall watchdog,
// validates the bytes and moves them into place. A body longer than the listed size is stopped and
// its partial file deleted. Thread-safe: each call works on its own file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class HttpSession;

struct FileDownloadRequest {
  std::string url;
  std::string path;  // as listed, for messages
  std::filesystem::path destination;
  std::int64_t expectedSize = -1;  // -1 when unknown
};

class FileDownloader {
 public:
  // A body is held to its listed size; one whose size the listing did not give, to this.
  static constexpr std::int64_t kMaxUnlistedBytes = std::int64_t{4} << 30;

  // `onBytes` gets the file's byte count whenever it changes (it drops to 0 on a restart).
  FileDownloader(HttpSession& session, const DownloadConfig& config,
                 std::function<void(std::int64_t fileBytes)> onBytes);

  // One attempt; `attempt` numbers it for the log. Throws `DownloadError` or `NetworkError`.
  void download(const FileDownloadRequest& request, int attempt) const;

 private:
  HttpSession& session_;
  DownloadConfig config_;
  std::function<void(std::int64_t)> onBytes_;
  Logger logger_{"FileDownloader"};
};

}  // namespace voxtrel
