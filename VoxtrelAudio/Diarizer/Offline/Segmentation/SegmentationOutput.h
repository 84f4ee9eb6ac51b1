#pragma once
// Segmentation of a whole recording: per analysis window, the log-probabilities of the powerset
// classes and the 0/1 activity of the local speakers, frame by frame. Times are in seconds.

#include <vector>

namespace voxtrel {

struct SegmentationOutput {
  // windows × frames × classes.
  std::vector<std::vector<std::vector<float>>> logProbs;
  // windows × frames × local speakers: 1 where the local speaker is active, else 0.
  std::vector<std::vector<std::vector<float>>> speakerWeights;
  int numChunks = 0;
  int numFrames = 0;
  int numSpeakers = 3;
  // Window start times, in window order.
  std::vector<double> chunkOffsets;
  double frameDuration = 0.0;
};

}  // namespace voxtrel
