#pragma once
// A sliding window over a flat Float buffer that hands out fixed-size chunks together with their
// left and right context. Sizes are given in frames of `stride` floats. The buffer starts with
// the left context as zeros; each popped chunk advances the read position by one chunk, so
// consecutive chunks overlap by their context. Consumed floats are dropped as the queue goes, so
// memory stays bounded on endless input. Not thread-safe (its owner's lock guards it).

#include <cstddef>
#include <span>
#include <vector>

namespace voxtrel {

class StreamingChunkQueue {
 public:
  // Throws std::invalid_argument when chunk or stride is below 1, the left context is negative
  // or the two contexts together are.
  StreamingChunkQueue(int chunkFrames, int leftContextFrames, int rightContextFrames, int stride);

  int stride() const { return stride_; }
  std::size_t chunkFloats() const { return chunkFloats_; }
  std::size_t contextFloats() const { return contextFloats_; }
  std::size_t paddedChunkFloats() const { return chunkFloats_ + contextFloats_; }
  std::size_t leftContextFloats() const { return leftContextFloats_; }

  void append(std::span<const float> values);
  // Appends `count` zeros.
  void appendZeros(std::size_t count);
  // Floats queued past the read position beyond one context: negative while not even the
  // context is there.
  std::ptrdiff_t queuedBeyondContext() const;
  // Complete chunks available.
  std::size_t availableChunks() const;

  // One chunk with its context (paddedChunkFloats() floats); empty when none is complete. The
  // view stays valid until the next change of the queue.
  std::span<const float> popChunk();
  // Every complete chunk at once: n chunks give n × chunkFloats() + contextFloats() floats;
  // empty when none is complete. The view stays valid until the next change of the queue.
  std::span<const float> popAllChunks();

  // Back to the initial contents: the left context as zeros.
  void reset();

 private:
  std::span<const float> pop(std::size_t chunks);
  void compact();

  int stride_;
  std::size_t chunkFloats_;
  std::size_t contextFloats_;
  std::size_t leftContextFloats_;
  std::size_t head_ = 0;
  std::vector<float> buffer_;
};

}  // namespace voxtrel
