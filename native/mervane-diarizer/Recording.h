#pragma once
// A recording read back for voiceprints by millisecond ranges, 16 kHz mono. A segment or span
// from startMs to endMs is the samples from s = max(0, startMs) × 16 for
// (endMs − max(0, startMs)) × 16 samples, at most a limit; a count below 1 gives nothing and a
// recording that ends early gives fewer. Reads are const and may run from several threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VoxtrelAudio/Shared/AudioSampleSource.h"

namespace mervane::diarizer {

class Recording {
 public:
  virtual ~Recording() = default;

  // Throws what the recording's reads throw.
  std::vector<float> readSamples(std::int64_t startMs, std::int64_t endMs,
                                 std::optional<std::int64_t> limit = std::nullopt) const;

 protected:
  // Up to `count` (at least 1) samples from sample `first`; fewer at the end.
  virtual std::vector<float> readRange(std::int64_t first, std::int64_t count) const = 0;
};

// A recording already decoded to 16 kHz into a sample source, which every other reader of the
// recording shares. Never throws.
class SampleSourceRecording final : public Recording {
 public:
  explicit SampleSourceRecording(std::shared_ptr<const voxtrel::AudioSampleSource> source)
      : source_(std::move(source)) {}

 protected:
  std::vector<float> readRange(std::int64_t first, std::int64_t count) const override;

 private:
  std::shared_ptr<const voxtrel::AudioSampleSource> source_;
};

}  // namespace mervane::diarizer
