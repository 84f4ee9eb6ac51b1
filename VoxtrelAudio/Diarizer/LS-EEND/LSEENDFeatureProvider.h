#pragma once
// Turns streamed audio into LS-EEND model inputs: converts it to the model's rate, frames it
// into audio chunks with their FFT context, computes their log-mel frames in batches (base-10
// logarithm), normalises every frame by the running mean of all frames of the session, and
// slides a window of `melFrames` frames over them, one model input per chunk. It also keeps the
// decoder mask window (zeros over the start-up delay) and the warm-up rows of each input.
//
// Audio at another rate goes through one band-limited resampler that lives for the stream, so
// writes of any size give the same samples as one write; `flush` drains it.
//
// Thread-safe: one lock guards the queues, the running mean and the input. The input returned by
// `emitNextChunk` is the provider's own and is refilled by the next call; its user (the diarizer,
// under its own lock) runs one prediction on it before asking for the next.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDInput.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"

namespace voxtrel {

class SoxrResampler;

class LSEENDFeatureProvider {
 public:
  // ln(x) × log10Scale = log10(x).
  static constexpr float kLog10Scale = 0.43429446f;

  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata);
  ~LSEENDFeatureProvider();
  LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
  LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

  const LSEENDMetadata& metadata() const { return metadata_; }
  int chunkFrames() const { return metadata_.chunkSize; }
  // Zero samples appended at the end of a stream: hop × (contextSize + convDelay × subsampling)
  // + nFFT ÷ 2, so that the last real frames leave the model despite its delay.
  std::size_t flushSampleCount() const { return flushSampleCount_; }

  // Appends mono samples (at `sourceSampleRate` when given, else at the model's rate) and turns
  // every complete audio chunk into normalised mel frames. Empty audio does nothing.
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate);
  // The next model input, or null when no mel chunk is complete. Throws
  // LSEENDError(invalidInputSize) when a chunk does not fit the input arrays.
  LSEENDInput* emitNextChunk();
  // End of stream: drains the resampler, appends `flushSampleCount()` zeros and more until the
  // audio beyond its context is a whole number of chunks, and processes it. When that does not
  // yet complete the chunk that carries the stream's last frame out of the model's delay, whole
  // chunks of zeros follow until it does.
  void flush();
  // Back to the start of a session: running mean, mask position, queues, resampler and state.
  void reset();

 private:
  void appendAtModelRate(std::span<const float> samples);
  void drainResampler();
  void processAudioQueue();

  LSEENDMetadata metadata_;
  AudioMelSpectrogram melSpectrogram_;
  std::unique_ptr<SoxrResampler> converter_;
  double converterSourceRate_ = 0.0;
  LSEENDInput input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  std::int64_t cmnCount_ = 0;
  int decoderMaskEnd_ = 0;
  std::vector<float> decoderMask_;
  std::size_t flushSampleCount_;
  std::int64_t streamSamples_ = 0;  // at the model's rate, this session
  std::int64_t chunksEmitted_ = 0;
  std::vector<float> resampled_;
  std::mutex lock_;
};

}  // namespace voxtrel
