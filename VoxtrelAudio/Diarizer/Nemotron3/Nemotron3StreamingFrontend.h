#pragma once
// Live front end of the Nemotron 3 diarizer: turns 16 kHz samples, as they arrive, into log-mel
// frames (pre-emphasis applied here, across call boundaries) and cuts them into model chunks. It
// keeps only the samples and mel frames that later chunks can still need, so its memory stays
// bounded however long the stream runs. Not thread-safe; one stream at a time.
//
// Mel frame t is centred on sample 160·t and reads samples 160·t − 256 ..< 160·t + 256.

#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3MelChunk.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"

namespace voxtrel {

class Nemotron3StreamingFrontend {
 public:
  explicit Nemotron3StreamingFrontend(Nemotron3Config config);

  void appendAudio(std::span<const float> samples);
  // Computes the mel frames the received audio allows (`endOfStream`: the padded tail too).
  void computeMel(bool endOfStream);
  // The next chunk the computed mel frames complete, or none.
  std::optional<Nemotron3MelChunk> nextChunk(bool endOfStream);
  void reset();

  long long samplesReceived() const { return samplesReceived_; }
  int melFramesComputed() const { return melFramesComputed_; }
  // Held samples and mel frames (for memory checks).
  std::size_t bufferedSamples() const { return audio_.size(); }
  std::size_t bufferedMelFrames() const;

  static constexpr float preemph = 0.97f;

 private:
  Nemotron3Config config_;
  AudioMelSpectrogram mel_;
  std::vector<float> audio_;
  long long audioStart_ = 0;
  long long samplesReceived_ = 0;
  std::vector<float> melCache_;
  int melCacheStart_ = 0;
  int melFramesComputed_ = 0;
  int nextCoreMel_ = 0;
  std::vector<float> window_;  // scratch: the samples of newly computed frames
};

}  // namespace voxtrel
