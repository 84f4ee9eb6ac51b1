#pragma once
// A recording read back for voiceprints: a 16-bit signed little-endian mono WAV file at 16 kHz
// with a 44-byte header, opened once and read by millisecond ranges. Thread-safe (positioned
// reads; no shared file offset).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace mervane::diarizer {

class WavRecording {
 public:
  // Throws std::system_error when the file cannot be opened.
  explicit WavRecording(const std::filesystem::path& path);
  ~WavRecording();
  WavRecording(const WavRecording&) = delete;
  WavRecording& operator=(const WavRecording&) = delete;

  // The samples from s = max(0, startMs) × 16 for (endMs − max(0, startMs)) × 16 samples, at most
  // `limit`, each the 16-bit value ÷ 32768. A count below 1 gives nothing; a file that ends early
  // gives fewer samples. Throws std::system_error when reading fails.
  std::vector<float> readSamples(std::int64_t startMs, std::int64_t endMs,
                                 std::optional<std::int64_t> limit = std::nullopt) const;

 private:
  int fd_ = -1;
};

}  // namespace mervane::diarizer
