#pragma once
// A recording read in place for voiceprints: a 16-bit signed little-endian mono WAV file at
// 16 kHz (a 44-byte header, or tag chunks before the samples), opened once and read by millisecond
// ranges (`Recording`) with positioned reads, so only the ranges asked for are ever read.
// Thread-safe (no shared file offset).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Recording.h"

namespace mervane::diarizer {

class WavRecording final : public Recording {
 public:
  // Throws std::system_error when the file cannot be opened.
  explicit WavRecording(const std::filesystem::path& path);
  ~WavRecording() override;
  WavRecording(const WavRecording&) = delete;
  WavRecording& operator=(const WavRecording&) = delete;

  // Whether the file is 16 kHz mono 16-bit PCM WAV (the RIFF and data sizes aside, which
  // recorders that stream often leave unset). False for a file that cannot be read at a
  // position, such as a pipe.
  bool hasVoiceprintFormat() const;

 protected:
  // Each sample is the 16-bit value ÷ 32768. Throws std::system_error when reading fails.
  std::vector<float> readRange(std::int64_t first, std::int64_t count) const override;

 private:
  int fd_ = -1;
  // Where the samples start, when the file has the voiceprint format.
  std::optional<std::int64_t> dataOffset_;
};

}  // namespace mervane::diarizer
