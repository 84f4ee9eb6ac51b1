#pragma once
// Reads the first audio stream of any file FFmpeg opens (audio files and the audio of video
// files) and delivers its first channel as 32-bit float frames at the stream's rate; other
// channels are not mixed in. Opens local files only. One reader per file; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace voxtrel {

class AudioFileDecoder {
 public:
  // Rates outside this range are refused: no recording is made at them, and resampling from
  // them would multiply a small file many thousand times over.
  static constexpr int kMinSampleRate = 4000;
  static constexpr int kMaxSampleRate = 768000;

  // Throws AudioFileError when the file cannot be opened, holds no decodable audio stream, or
  // declares a rate outside [kMinSampleRate, kMaxSampleRate].
  explicit AudioFileDecoder(const std::filesystem::path& path);
  ~AudioFileDecoder();
  AudioFileDecoder(const AudioFileDecoder&) = delete;
  AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

  double sampleRate() const;
  int channelCount() const;
  // Length announced by the container, in frames; 0 when unknown. Only a hint.
  std::int64_t estimatedFrameCount() const;
  // Codec, rate, channels and sample format, for messages.
  std::string formatDescription() const;

  // Copies up to `maxFrames` frames into `destination`; returns the count, 0 at the end of the
  // stream. Throws AudioFileError on a read failure, or at the end of a stream none of whose
  // packets could be decoded.
  std::size_t readFirstChannel(float* destination, std::size_t maxFrames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrel
