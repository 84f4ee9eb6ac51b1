/*
 * Cuts a growing stream of floats into fixed-size chunks that overlap by their context, all in one
 * vector. The vector starts with the left context as zeros, and appends go on its end. pop returns
 * a view starting at head_ and moves head_ forward by whole chunks only, so the context floats
 * after the last chunk stay queued for the next one. append and appendZeros call compact first,
 * which may erase the consumed front, so a popped view lasts only until the next append or reset.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/StreamingChunkQueue.h"

#include <stdexcept>
#include <string>

namespace voxtrel {

StreamingChunkQueue::StreamingChunkQueue(int chunkFrames, int leftContextFrames,
                                         int rightContextFrames, int stride)
    : stride_(stride) {
  // Only the sum of the two contexts must be non-negative, so a negative right context is allowed:
  // left 3 with right -2 gives 1 frame of context.
  if (chunkFrames < 1 || stride < 1 || leftContextFrames < 0 ||
      leftContextFrames + rightContextFrames < 0) {
    throw std::invalid_argument("unusable chunk queue: chunk " + std::to_string(chunkFrames) +
                                ", context " + std::to_string(leftContextFrames) + " + " +
                                std::to_string(rightContextFrames) + ", stride " +
                                std::to_string(stride));
  }
  const auto width = static_cast<std::size_t>(stride);
  chunkFloats_ = static_cast<std::size_t>(chunkFrames) * width;
  leftContextFloats_ = static_cast<std::size_t>(leftContextFrames) * width;
  // This can be smaller than leftContextFloats_ when the right context is negative.
  contextFloats_ = static_cast<std::size_t>(leftContextFrames + rightContextFrames) * width;
  // reset fills the buffer, so the constructor needs no separate initial fill.
  reset();
}

void StreamingChunkQueue::append(std::span<const float> values) {
  // Compacting before the insert keeps the buffer from growing without bound on an endless stream.
  compact();
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::size_t count) {
  compact();
  buffer_.resize(buffer_.size() + count, 0.0f);
}

std::ptrdiff_t StreamingChunkQueue::queuedBeyondContext() const {
  // pop never moves head_ past the end, so buffer_.size() - head_ cannot wrap. With chunk 2,
  // context 1 + 1 and stride 2, there are 4 context floats; 2 zeros plus 5 values leave 7 - 4 = 3.
  return static_cast<std::ptrdiff_t>(buffer_.size() - head_) -
         static_cast<std::ptrdiff_t>(contextFloats_);
}

std::size_t StreamingChunkQueue::availableChunks() const {
  const std::ptrdiff_t beyond = queuedBeyondContext();
  // Example: 3 floats beyond the context with 4-float chunks gives 0 chunks; 6 floats gives 1.
  return beyond < 0 ? 0 : static_cast<std::size_t>(beyond) / chunkFloats_;
}

std::span<const float> StreamingChunkQueue::popChunk() {
  // Pops at most one chunk. When none is complete, pop(0) returns an empty view and leaves head_
  // alone.
  return pop(availableChunks() > 0 ? 1 : 0);
}

std::span<const float> StreamingChunkQueue::popAllChunks() {
  return pop(availableChunks());
}

std::span<const float> StreamingChunkQueue::pop(std::size_t chunks) {
  if (chunks == 0) {
    return {};
  }
  const std::span<const float> view(buffer_.data() + head_, chunks * chunkFloats_ + contextFloats_);
  // Only the chunks are consumed. The context stays queued and begins the next chunk's window.
  head_ += chunks * chunkFloats_;
  return view;
}

// Drops the consumed front once it outweighs what is still queued, so each float moves a
// bounded number of times.
void StreamingChunkQueue::compact() {
  // Example: head_ 8 in a buffer of 10 leaves 2 queued, so the 8 consumed floats are erased and
  // head_ becomes 0.
  if (head_ > 0 && head_ >= buffer_.size() - head_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void StreamingChunkQueue::reset() {
  buffer_.assign(leftContextFloats_, 0.0f);
  head_ = 0;
}

}  // namespace voxtrel
