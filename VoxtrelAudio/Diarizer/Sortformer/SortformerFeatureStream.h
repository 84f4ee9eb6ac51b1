#pragma once
// The Sortformer diarizer's audio side: takes 16 kHz samples as they arrive, turns them into
// log-mel frames as soon as each frame's window is complete (pre-emphasis carried across calls),
// and cuts the frames into chunks of left context, core and right context for the network.
// Frame t is centred on sample t × hop: the stream starts with half an FFT frame of zeros.
// Owned and guarded by its diarizer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"

namespace voxtrel {

class SortformerFeatureStream {
 public:
  struct Chunk {
    std::span<const float> mel;  // melFrames × melFeatures, valid until the next call
    int melFrames = 0;
    // Model frames of context in the chunk: left before the core, right after it.
    int leftContext = 0;
    int rightContext = 0;
  };

  explicit SortformerFeatureStream(const SortformerConfig& config);

  // Empties both buffers, zeroes the counters and flags, and primes the audio with the padding.
  void reset();
  void addSamples(std::span<const float> samples);
  // Ends the input, once: emits the frames still owed over a tail whose pre-emphasised values
  // are zero. From then on chunks may have a short core or right context.
  void finishInput();
  // The next chunk, or none while its frames are not all there.
  std::optional<Chunk> nextChunk();

  std::int64_t realSamplesReceived() const { return realSamplesReceived_; }
  std::int64_t melFramesEmitted() const { return melFramesEmitted_; }
  bool inputFinished() const { return melInputExhausted_; }

 private:
  void emitFrames(std::int64_t count);

  SortformerConfig config_;
  AudioMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0.0f;
  std::int64_t realSamplesReceived_ = 0;
  std::int64_t melFramesEmitted_ = 0;
  bool melInputExhausted_ = false;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::vector<float> chunk_;
};

}  // namespace voxtrel
