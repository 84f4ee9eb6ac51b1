#pragma once
// Runs the speaker-embedding network ("wespeaker_v2.mlmodelc") on up to ten seconds of 16 kHz
// audio and one frame mask per speaker. The network takes "waveform" [3, 160000] and "mask"
// [3, F] (Float32) and gives "embedding" [3, 256]; only row 0 is used, one prediction per mask.
//
// Thread-safe: one call at a time (the extractor's lock); the input arrays are allocated once and
// zeroed and refilled for every call.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "ModelRuntime/MultiArray.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t kSlots = 3;
  static constexpr std::int64_t kWindowSamples = 160000;
  static constexpr std::int64_t kEmbeddingSize = 256;

  explicit EmbeddingExtractor(CompiledModel embeddingModel);

  // One embedding of 256 values per mask. Row 0 of the waveform holds the audio, repeated to
  // fill it when shorter (longer audio runs on into rows 1 and 2, up to 3 × 160000 samples).
  // Each mask's first `maskLength(F, samples)` values, repeated, fill row 0 of the mask input;
  // a mask whose sum is below `minActivityThreshold` gives 256 zeros without a prediction.
  // Throws the runtime's prediction error, or `DiarizerError::memoryAllocationFailed`.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  void prepareInputs(std::int64_t frames);
  std::vector<float> predictRowZero();

  std::mutex lock_;
  CompiledModel wespeakerModel_;
  Logger logger_{"EmbeddingExtractor"};
  modelruntime::MultiArray waveform_;
  modelruntime::MultiArray mask_;
};

}  // namespace voxtrel
