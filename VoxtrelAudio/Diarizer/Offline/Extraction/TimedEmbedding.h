#pragma once
// One speaker embedding of one local speaker in one analysis window, with its PLDA features.
// Times are in seconds on the recording's time line; frames count segmentation frames.

#include <vector>

namespace voxtrel {

struct TimedEmbedding {
  int chunkIndex = 0;
  // Local speaker, 0 to 2.
  int speakerIndex = 0;
  // First and last (inclusive) frame of the mask above 0.001.
  int startFrame = 0;
  int endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0.0;
  double endTime = 0.0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

}  // namespace voxtrel
