#pragma once
// Plain values of the download layer: transfer settings, progress reports and listed files.

#include <cstdint>
#include <functional>
#include <string>

namespace voxtrel {

// Per-transfer settings. Times in seconds.
struct DownloadConfig {
  double timeout = 1800.0;               // whole request
  std::int64_t minStallBytes = 1048576;  // fewer bytes than this per stall window is a stall
  double stallWindow = 120.0;            // watchdog period; 0 turns the watchdog off
  int maxConcurrentFiles = 4;            // transfers of one repository at the same time
  // The whole fetch of one model (listing, files, retries and their waits) may take `deadline`
  // seconds plus one for every `deadlineBytesPerSecond` bytes listed; 0 for no deadline.
  double deadline = 60.0;
  double deadlineBytesPerSecond = 524288.0;

  bool operator==(const DownloadConfig&) const = default;
};

// What a download is doing: `downloading(completedFiles, totalFiles)`, `compiling(modelName)` or
// `listing`.
struct DownloadPhase {
  enum class Kind { listing, downloading, compiling };

  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading only
  int totalFiles = 0;      // downloading only
  std::string modelName;   // compiling only

  static DownloadPhase listing() { return {}; }
  static DownloadPhase downloading(int completed, int total) {
    return {Kind::downloading, completed, total, {}};
  }
  static DownloadPhase compiling(std::string name) {
    return {Kind::compiling, 0, 0, std::move(name)};
  }

  bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
  double fractionCompleted = 0.0;  // 0 to 1
  DownloadPhase phase;

  bool operator==(const DownloadProgress&) const = default;
};

// Called from download worker threads, one call at a time, with non-decreasing fractions.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

// A file of a repository listing; `path` is relative to the repository root.
struct RemoteFile {
  std::string path;
  std::int64_t size = -1;  // -1 when the listing gave none

  bool operator==(const RemoteFile&) const = default;
};

}  // namespace voxtrel
