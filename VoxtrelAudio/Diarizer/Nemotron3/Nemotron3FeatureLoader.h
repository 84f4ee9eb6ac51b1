#pragma once
// Cuts the mel matrix of a whole recording into model chunks: each core of chunkLen encoder
// frames with up to the configured context on either side, zero-padded to chunkMelFrames.
// Not thread-safe; one pass over one matrix.

#include <optional>
#include <span>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3MelChunk.h"

namespace voxtrel {

class Nemotron3FeatureLoader {
 public:
  // `featSeq`: featLength frames × melFeatures, frame-major; it must outlive the loader.
  Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq,
                         int featLength);

  std::optional<Nemotron3MelChunk> next();

 private:
  Nemotron3Config config_;
  int lcMel_;
  int rcMel_;
  int coreMel_;
  std::span<const float> featSeq_;
  int featLength_;
  int startFeat_ = 0;
};

}  // namespace voxtrel
