#pragma once
// The recording that offline voiceprints read: 16 kHz mono 16-bit PCM behind a 44-byte header.
// An input already in that form is read in place. Any other audio (compressed, another rate or
// layout) would be read as noise, so it is decoded into a temporary file of that form, unlinked
// once open.

#include <filesystem>
#include <memory>
#include <span>

#include "WavRecording.h"

namespace mervane::diarizer {

class VoiceprintRecording {
 public:
  // Throws the decoder's errors and std::system_error.
  explicit VoiceprintRecording(const std::filesystem::path& input);

  const WavRecording& wav() const { return *wav_; }

 private:
  std::unique_ptr<WavRecording> wav_;
};

// Whether the file starts with the 44-byte header of 16 kHz mono 16-bit PCM.
bool isVoiceprintWav(const std::filesystem::path& file);

// Writes `samples` in that form, each scaled by 32768, rounded and clipped. Throws
// std::system_error.
void writeVoiceprintWav(const std::filesystem::path& file, std::span<const float> samples);

}  // namespace mervane::diarizer
