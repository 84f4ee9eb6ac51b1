#pragma once
// Read access to a recording of mono float samples, whether held in memory or mapped from a
// temporary file. Reads are const and may run from several threads at once.

#include <cstdint>
#include <vector>

namespace voxtrel {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;

  // Copies min(count, sampleCount − offset) samples starting at `offset` into `destination`,
  // which must have room for `count`; a negative offset counts as 0, and nothing is copied when
  // count ≤ 0 or the offset is at or past the end. Returns the number copied. Never throws.
  virtual std::int64_t copySamples(float* destination, std::int64_t offset,
                                   std::int64_t count) const = 0;

 protected:
  // How many samples the copy rule allows from `offset` (made non-negative) out of `available`.
  static std::int64_t copyableCount(std::int64_t available, std::int64_t& offset,
                                    std::int64_t count);
  // The copy rule above over `available` contiguous samples.
  static std::int64_t copyRange(const float* samples, std::int64_t available, float* destination,
                                std::int64_t offset, std::int64_t count);
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

  const std::vector<float>& samples() const { return samples_; }
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  std::int64_t copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const override {
    return copyRange(samples_.data(), sampleCount(), destination, offset, count);
  }

 private:
  std::vector<float> samples_;
};

}  // namespace voxtrel
