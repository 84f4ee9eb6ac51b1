#pragma once
// The unbounded stream of analysis windows from the segmentation worker to the embedding worker:
// the producer never waits, the consumer waits for the next window, the end, or the producer's
// error. Thread-safe: one lock guards the queue.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationChunk.h"

namespace voxtrel {

class SegmentationChunkStream {
 public:
  // Queues a window; false once the stream has ended (nothing is queued then).
  bool yield(SegmentationChunk chunk);
  // Ends the stream; a given error is thrown to the consumer after the queued windows. Later
  // calls change nothing.
  void finish(std::exception_ptr error = nullptr);

  // The next window, or nothing at the end. Throws the producer's error, and
  // OfflineCancellationError when `stop` is requested while waiting.
  std::optional<SegmentationChunk> next(std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<SegmentationChunk> chunks_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace voxtrel
