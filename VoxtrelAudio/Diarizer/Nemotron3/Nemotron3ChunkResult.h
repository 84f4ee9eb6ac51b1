#pragma once
// Speaker probabilities of one chunk at 10 ms per frame: frame-major, numSpeakers per frame.

#include <vector>

namespace voxtrel {

struct Nemotron3ChunkResult {
  std::vector<float> probabilities;
  int frameCount = 0;
  int numSpeakers = 8;

  bool operator==(const Nemotron3ChunkResult&) const = default;
};

}  // namespace voxtrel
