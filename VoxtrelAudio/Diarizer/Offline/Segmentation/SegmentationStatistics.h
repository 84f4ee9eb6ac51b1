#pragma once
// Frame statistics of one segmentation run, logged at its end: how much speech the network saw
// and how sure it was. They never change the segmentation. Not thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace voxtrel {

class SegmentationStatistics {
 public:
  explicit SegmentationStatistics(float speechOnsetThreshold) : onset_(speechOnsetThreshold) {}

  // One frame: its class probabilities and the winning class.
  void addFrame(const std::vector<float>& probabilities, int winningClass);

  // The debug lines: histogram, mask speech frames, winning-probability statistics and
  // distribution, empty-class probability on speech frames.
  std::vector<std::string> lines(double frameDuration) const;

 private:
  static constexpr std::array<double, 9> kLevels = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

  float onset_;
  std::int64_t totalFrames_ = 0;
  std::int64_t speechFrames_ = 0;
  std::int64_t maskSpeechFrames_ = 0;
  double nonSpeechProbabilitySum_ = 0.0;
  double speechEmptyProbabilitySum_ = 0.0;
  double winningSum_ = 0.0;
  double winningMin_ = 0.0;
  double winningMax_ = 0.0;
  std::array<std::int64_t, 9> levelCounts_{};
};

}  // namespace voxtrel
