/*
 * Turns raw input bytes into float samples and keeps the newest of them. LiveSampleFramer holds
 * bytes until whole four-byte samples are there, decodes them, and lets LiveFormatCheck count
 * suspicious values over the first kWindowSamples samples. It then replaces non-finite samples
 * with zero. LiveAudioRing keeps a bounded window of such samples and counts what falls off its
 * front.
 */
#include "LiveAudio.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace mervane::diarizer {

namespace {

float littleEndianFloat(const std::byte* bytes) {
  // Shifting in byte 3 first and byte 0 last reads the word as little-endian whatever the host's
  // byte order.
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i)
    bits = (bits << 8) | std::to_integer<std::uint32_t>(bytes[i]);
  return std::bit_cast<float>(bits);
}

// A float sample this far from ±1 is no audio level; a 16-bit pair read as one float gives
// values near 1e30 and beyond.
constexpr float kWildMagnitude = 1000.0f;

}  // namespace

void LiveFormatCheck::observe(float raw) {
  // Only the first kWindowSamples samples are counted. The verdict is fixed by the sample that
  // fills the window.
  if (seen_ >= kWindowSamples)
    return;
  ++seen_;
  if (!std::isfinite(raw) || std::fabs(raw) > kWildMagnitude)
    ++wild_;
  // Counting non-zero samples lets pure silence, with nothing non-zero, pass the denormal rule
  // without a verdict.
  if (raw != 0.0f)
    ++nonZero_;
  if (std::fpclassify(raw) == FP_SUBNORMAL)
    ++denormal_;
  if (seen_ == kWindowSamples) {
    // One wild value in a hundred, or denormals for most of what is not silence.
    looksLikeIntegers_ = wild_ * 100 >= seen_ || (nonZero_ > 0 && denormal_ * 2 >= nonZero_);
  }
}

bool LiveFormatCheck::takeIntegerVerdict() {
  if (decided_ || seen_ < kWindowSamples)
    return false;
  decided_ = true;
  return looksLikeIntegers_;
}

std::span<const float> LiveSampleFramer::push(std::span<const std::byte> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  const std::size_t count = pending_.size() / sizeof(float);
  samples_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float value = littleEndianFloat(pending_.data() + i * sizeof(float));
    check_.observe(value);
    samples_[i] = std::isfinite(value) ? value : 0.0f;
  }
  // Only the bytes of whole samples leave. The 0 to 3 trailing bytes stay for the next push.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count * 4));
  return samples_;
}

LiveAudioRing::LiveAudioRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  buffer_.reserve(3 * capacity_);
}

void LiveAudioRing::append(std::span<const float> samples) {
  // A block at least as long as the capacity replaces everything. All held samples and the block's
  // own oldest ones are dropped: with capacity 4, 2 held and a 5-sample block, 2 + 1 = 3 are
  // dropped.
  if (samples.size() >= capacity_) {
    dropped_ += size() + static_cast<std::int64_t>(samples.size() - capacity_);
    buffer_.assign(samples.end() - static_cast<std::ptrdiff_t>(capacity_), samples.end());
    start_ = 0;
    return;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  const std::size_t held = buffer_.size() - start_;
  if (held > capacity_) {
    start_ += held - capacity_;
    dropped_ += static_cast<std::int64_t>(held - capacity_);
  }
  if (start_ >= capacity_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace mervane::diarizer
