#pragma once
// Live input audio: raw little-endian float32 samples arriving in writes cut at any byte, and
// the ring of the most recent samples that voiceprints and verification read back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mervane::diarizer {

// Watches the first second of input for the signs of 16-bit integer audio read as float32:
// two integers make one float, so values come out huge, not numbers, or denormal where real
// float audio stays within about ±1.
class LiveFormatCheck {
 public:
  static constexpr std::int64_t kWindowSamples = 16000;

  void observe(float raw);
  // True once, when the first second has been seen and looked like integers.
  bool takeIntegerVerdict();

 private:
  std::int64_t seen_ = 0;
  std::int64_t wild_ = 0;  // not finite, or far outside ±1
  std::int64_t denormal_ = 0;
  std::int64_t nonZero_ = 0;
  bool decided_ = false;
  bool looksLikeIntegers_ = false;
};

// Turns a byte stream into whole samples. A sample that is not finite becomes silence, so that
// one bad value cannot poison the engine's state or the records.
class LiveSampleFramer {
 public:
  // The samples completed by these bytes, valid until the next call.
  std::span<const float> push(std::span<const std::byte> bytes);
  std::size_t pendingBytes() const { return pending_.size(); }
  // True once, when the first second of input looked like 16-bit integers.
  bool takeIntegerWarning() { return check_.takeIntegerVerdict(); }

 private:
  std::vector<std::byte> pending_;
  std::vector<float> samples_;
  LiveFormatCheck check_;
};

// The last `capacity` samples of the session, contiguous, addressed by absolute sample index:
// a held sample's absolute index is its position in `samples()` plus `droppedSamples()`.
class LiveAudioRing {
 public:
  static constexpr std::size_t kDefaultCapacity = 480000;  // 30 s at 16 kHz

  explicit LiveAudioRing(std::size_t capacity = kDefaultCapacity);

  void append(std::span<const float> samples);
  std::span<const float> samples() const { return std::span<const float>(buffer_).subspan(start_); }
  // Samples ever removed from the front.
  std::int64_t droppedSamples() const { return dropped_; }
  std::int64_t size() const { return static_cast<std::int64_t>(buffer_.size() - start_); }

 private:
  std::size_t capacity_;
  // Held samples start at start_; the dead front is cut off once it reaches the capacity, so
  // appends stay amortised constant and the buffer never grows past three capacities.
  std::vector<float> buffer_;
  std::size_t start_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace mervane::diarizer
