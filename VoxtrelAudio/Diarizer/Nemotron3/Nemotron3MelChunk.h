#pragma once
// One chunk of mel features for the model step: frame-major, padded to chunkMelFrames × 128,
// with its unpadded frame count and the context it carries on each side (mel frames).

#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace voxtrel {

struct Nemotron3MelChunk {
  std::vector<float> features;
  int length = 0;       // unpadded mel frames
  int leftOffset = 0;   // left-context mel frames before the core
  int rightOffset = 0;  // right-context mel frames after the core
  int coreStart = 0;    // absolute mel frame of the core's first frame
  int coreEnd = 0;      // absolute mel frame after the core's last frame
};

// The chunk of mel frames coreStart − left ..< coreEnd + right, read from `frames`, whose first
// frame is the absolute mel frame `firstFrame`.
Nemotron3MelChunk makeMelChunk(const Nemotron3Config& config, std::span<const float> frames,
                               int firstFrame, int coreStart, int coreEnd, int left, int right);

}  // namespace voxtrel
