/*
 * Passes windows from a producer to a consumer. yield appends under the lock and wakes one waiter,
 * and finish marks the end only once and wakes all. next blocks until a window arrives, the stream
 * ends or a stop is requested.
 */
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationChunkStream.h"

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {

bool SegmentationChunkStream::yield(SegmentationChunk chunk) {
  {
    std::scoped_lock lock(mutex_);
    if (finished_) {
      return false;
    }
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
  return true;
}

void SegmentationChunkStream::finish(std::exception_ptr error) {
  {
    std::scoped_lock lock(mutex_);
    if (finished_) {
      return;
    }
    finished_ = true;
    error_ = std::move(error);
  }
  ready_.notify_all();
}

std::optional<SegmentationChunk> SegmentationChunkStream::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait returns false only if stop is requested while the queue is empty and unfinished, so a
  // queued window or the end takes precedence over stop.
  if (!ready_.wait(lock, stop, [this] { return !chunks_.empty() || finished_; })) {
    throw OfflineCancellationError();
  }
  if (!chunks_.empty()) {
    SegmentationChunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }
  if (error_) {
    std::rethrow_exception(error_);
  }
  return std::nullopt;
}

}  // namespace voxtrel
