#pragma once
// Progress of the files of one repository download: the fraction is bytes done (bytes in flight
// included) over the listed total, scaled, and never moves backwards even when a file restarts
// from zero. Thread-safe: one lock guards the counters. The handler is called under that lock so
// that reports arrive one at a time and in order; it must not call back into the download.

#include <cstdint>
#include <mutex>
#include <vector>

#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"

namespace voxtrel {

class DownloadProgressTracker {
 public:
  // `sizes` are the listed sizes (negative counts as 0); the fraction runs from 0 to `scale`.
  DownloadProgressTracker(std::vector<std::int64_t> sizes, double scale, ProgressHandler handler);

  void setFileBytes(std::size_t file, std::int64_t bytes);
  void fileCompleted(std::size_t file);

 private:
  void report();

  std::vector<std::int64_t> sizes_;
  double scale_;
  ProgressHandler handler_;
  std::mutex mutex_;
  std::vector<std::int64_t> bytes_;
  double totalBytes_ = 0;
  int completedFiles_ = 0;
  double reported_ = 0.0;
};

}  // namespace voxtrel
