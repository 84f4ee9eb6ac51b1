/*
 * Accumulates per-frame counts and sums as frames are added, then turns the totals into log lines.
 * addFrame may be called any number of times before lines, which only reads the totals.
 */
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationStatistics.h"

#include <algorithm>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"

namespace voxtrel {

namespace {

// Guards every average against a run with no frames: a whole of 0 gives 0, so lines prints zeros
// instead of dividing by zero.
double ratio(double part, std::int64_t whole) {
  return whole > 0 ? part / static_cast<double>(whole) : 0.0;
}

}  // namespace

void SegmentationStatistics::addFrame(const std::vector<float>& probabilities, int winningClass) {
  ++totalFrames_;
  const double empty = probabilities.empty() ? 0.0 : probabilities.front();
  nonSpeechProbabilitySum_ += empty;
  // Mask speech looks only at the class-0 probability. With onset 0.5, a frame whose class 0 has
  // 0.3 counts, since 1 − 0.3 = 0.7 ≥ 0.5.
  if (1.0 - empty >= static_cast<double>(onset_)) {
    ++maskSpeechFrames_;
  }
  // Frames won by class 0 skip the winning-probability statistics. Any other winningClass must
  // index into probabilities.
  if (winningClass == 0) {
    return;
  }
  const double winning = probabilities[static_cast<std::size_t>(winningClass)];
  // speechFrames_ is still 0 on the first speech frame, so that frame seeds both min and max
  // instead of being compared with the initial 0.
  winningMin_ = speechFrames_ == 0 ? winning : std::min(winningMin_, winning);
  winningMax_ = speechFrames_ == 0 ? winning : std::max(winningMax_, winning);
  ++speechFrames_;
  winningSum_ += winning;
  speechEmptyProbabilitySum_ += empty;
  // Counts are cumulative: a winning probability of 0.65 adds one to each of the six levels 0.1
  // through 0.6.
  for (std::size_t level = 0; level < kLevels.size(); ++level) {
    if (winning >= kLevels[level]) {
      ++levelCounts_[level];
    }
  }
}

std::vector<std::string> SegmentationStatistics::lines(double frameDuration) const {
  std::string distribution = "Winning probability distribution";
  for (std::size_t level = 0; level < kLevels.size(); ++level) {
    distribution +=
        " >=" + fixedText(kLevels[level], 1) + ":" + std::to_string(levelCounts_[level]);
  }
  return {
      "Segmentation histogram: speechFrames=" + std::to_string(speechFrames_) +
          " totalFrames=" + std::to_string(totalFrames_) +
          " speechRatio=" + fixedText(ratio(static_cast<double>(speechFrames_), totalFrames_), 4) +
          " avgNonSpeechProb=" + fixedText(ratio(nonSpeechProbabilitySum_, totalFrames_), 4),
      "Segmentation mask speech frames = " + std::to_string(maskSpeechFrames_) + " / " +
          std::to_string(totalFrames_) +
          " (ratio=" + fixedText(ratio(static_cast<double>(maskSpeechFrames_), totalFrames_), 4) +
          ", speechSeconds≈" +
          fixedText(static_cast<double>(maskSpeechFrames_) * frameDuration, 2) + ")",
      "Winning speaker probability stats: count=" + std::to_string(speechFrames_) +
          " mean=" + fixedText(ratio(winningSum_, speechFrames_), 4) +
          " min=" + fixedText(winningMin_, 4) + " max=" + fixedText(winningMax_, 4),
      distribution,
      "Empty-class probability on speech frames: avg=" +
          fixedText(ratio(speechEmptyProbabilitySum_, speechFrames_), 4),
  };
}

}  // namespace voxtrel
