#pragma once
// One analysis window as segmentation hands it on while it runs, and the answer of the window
// handler. Times are in seconds.

#include <functional>
#include <vector>

namespace voxtrel {

struct SegmentationChunk {
  int chunkIndex = 0;
  double chunkOffsetSeconds = 0.0;
  double frameDuration = 0.0;
  // frames × classes: log-softmax of the network output.
  std::vector<std::vector<float>> logProbs;
  // frames × 3: 1 where the local speaker is active, else 0.
  std::vector<std::vector<float>> speakerWeights;
};

enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler =
    std::function<SegmentationChunkContinuation(const SegmentationChunk& chunk)>;

}  // namespace voxtrel
