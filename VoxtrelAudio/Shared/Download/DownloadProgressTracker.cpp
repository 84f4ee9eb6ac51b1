/*
 * Tracks download progress across files. Each `setFileBytes` or `fileCompleted` call updates one
 * file's byte counter under `mutex_` and then calls `report`. `report` recomputes the fraction
 * from all the counters and hands the largest fraction seen so far to the handler. Because
 * `report` keeps that maximum in `reported_`, a restarting file can lower the counters but never
 * the reported value.
 */
#include "VoxtrelAudio/Shared/Download/DownloadProgressTracker.h"

#include <algorithm>
#include <numeric>

namespace voxtrel {

namespace {

// Listed sizes come from the hub and may add up past the 64-bit range; only the fraction is
// needed, so the sums are taken in floating point.
double sumOf(const std::vector<std::int64_t>& values) {
  // Starting the sum at `0.0` makes `accumulate` add in `double`.
  return std::accumulate(values.begin(), values.end(), 0.0,
                         [](double sum, std::int64_t v) { return sum + static_cast<double>(v); });
}

}  // namespace

DownloadProgressTracker::DownloadProgressTracker(std::vector<std::int64_t> sizes, double scale,
                                                 ProgressHandler handler)
    : sizes_(std::move(sizes)),
      scale_(scale),
      handler_(std::move(handler)),
      bytes_(sizes_.size(), 0) {
  for (auto& size : sizes_) {
    // Negative listed sizes become 0, so they add nothing to the total.
    size = std::max<std::int64_t>(size, 0);
  }
  totalBytes_ = sumOf(sizes_);
}

void DownloadProgressTracker::setFileBytes(std::size_t file, std::int64_t bytes) {
  std::scoped_lock lock(mutex_);
  // `file` must index the listed sizes. A file of unknown size counts no bytes, and others are
  // clamped to their listed size, so a file larger than listed cannot push past its share.
  bytes_[file] = sizes_[file] > 0 ? std::clamp<std::int64_t>(bytes, 0, sizes_[file]) : 0;
  report();
}

void DownloadProgressTracker::fileCompleted(std::size_t file) {
  std::scoped_lock lock(mutex_);
  bytes_[file] = sizes_[file];
  ++completedFiles_;
  report();
}

void DownloadProgressTracker::report() {
  const auto total = static_cast<int>(sizes_.size());
  double fraction = 1.0;
  // With known sizes the fraction is bytes over total. With none, it is completed files over
  // files. With no files at all, it is 1.0.
  if (totalBytes_ > 0) {
    fraction = sumOf(bytes_) / totalBytes_;
  } else if (total > 0) {
    fraction = static_cast<double>(completedFiles_) / total;
  }
  // Example: sizes 100 and 300 with scale 0.5 and 150 bytes in gives 0.1875. A restart to 0
  // computes 0, but 0.1875 is reported again.
  reported_ = std::max(reported_, std::min(fraction, 1.0) * scale_);
  if (handler_) {
    handler_({reported_, DownloadPhase::downloading(completedFiles_, total)});
  }
}

}  // namespace voxtrel
