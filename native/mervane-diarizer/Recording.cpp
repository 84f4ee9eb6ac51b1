/*
 * Converts millisecond ranges into sample ranges at the settings sample rate, and leaves the
 * actual reading to readRange. The sample-source recording reads those ranges from a shared
 * decoded source.
 */
#include "Recording.h"

#include <algorithm>

#include "Settings.h"

namespace mervane::diarizer {

namespace {

constexpr std::int64_t kSamplesPerMs = settings::sampleRate / 1000;
// Times beyond this (about 290 years) cannot name samples of any recording and would overflow.
constexpr std::int64_t kLatestMs = std::int64_t{1} << 53;

}  // namespace

std::vector<float> Recording::readSamples(std::int64_t startMs, std::int64_t endMs,
                                          std::optional<std::int64_t> limit) const {
  const std::int64_t from = std::clamp<std::int64_t>(startMs, 0, kLatestMs);
  const std::int64_t to = std::clamp<std::int64_t>(endMs, -kLatestMs, kLatestMs);
  // Clamping both ends to ±2^53 keeps this product within int64. For example, 10 to 30 ms at 16
  // kHz gives 20 × 16000 / 1000 = 320 samples, starting at sample 160.
  std::int64_t count = (to - from) * settings::sampleRate / 1000;
  if (limit) {
    count = std::min(count, *limit);
  }
  if (count < 1) {
    return {};
  }
  return readRange(from * kSamplesPerMs, count);
}

std::vector<float> SampleSourceRecording::readRange(std::int64_t first, std::int64_t count) const {
  // A start past the end gives 0 available and an empty result. The resize then trims the vector
  // to the number of samples copySamples actually copied.
  const std::int64_t available = std::clamp<std::int64_t>(source_->sampleCount() - first, 0, count);
  std::vector<float> samples(static_cast<std::size_t>(available));
  samples.resize(static_cast<std::size_t>(source_->copySamples(samples.data(), first, available)));
  return samples;
}

}  // namespace mervane::diarizer
