#pragma once
// Decodes audio files to mono 32-bit float samples at a target rate (16 kHz by default) and
// converts sample arrays and buffers between rates. A file is read about one second at a time,
// reduced to its first channel and resampled once at the end. The converter keeps no state
// between calls apart from its configuration; one instance per use.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Shared/AudioBuffer.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class AudioConverter {
 public:
  // The output is always one non-interleaved float channel; only the rate of `targetFormat` is
  // taken. With `debug`, each conversion logs one debug line.
  explicit AudioConverter(AudioFormat targetFormat = AudioFormat{}, bool debug = false);
  static AudioConverter withSampleRate(double sampleRateHz, bool debug = false);

  const AudioFormat& targetFormat() const { return targetFormat_; }

  // The whole file at the target rate, mono (its first channel). An empty file gives an empty
  // array. Throws AudioFileError when the file cannot be opened or nothing of it can be read
  // (a read error after some audio was read keeps what was read), and AudioConverterError when
  // the conversion fails. With `maxSamples`, only the first that many samples: the file is read
  // no further than they need.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path,
                                       std::optional<std::size_t> maxSamples = std::nullopt) const;

  // Mono samples at `sourceRateHz` to the target rate. Empty stays empty; an equal rate returns
  // the input unchanged.
  std::vector<float> resample(std::span<const float> samples, double sourceRateHz) const;

  // A buffer to the target format. Already in it: its first channel as is. Up to two channels:
  // the first channel, resampled. More than two: the average of all channels, linearly
  // interpolated to the target rate.
  std::vector<float> resampleBuffer(const AudioBuffer& buffer) const;

 private:
  std::vector<float> convertMono(std::vector<float> mono, double sourceRateHz) const;
  std::vector<float> linearResample(const AudioBuffer& buffer) const;

  Logger logger_{"AudioConverter"};
  bool debug_;
  AudioFormat targetFormat_;
};

}  // namespace voxtrel
