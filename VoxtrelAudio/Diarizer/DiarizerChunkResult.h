#pragma once
// What an engine hands to a timeline per chunk, and what the timeline gives back. Prediction
// arrays are frame-major: `numSpeakers` probabilities per frame, frame after frame. Plain values.

#include <cstdint>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"

namespace voxtrel {

struct DiarizerChunkResult {
  // Frames that never change again.
  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount = 0;
  // Absolute frame of the first finalized frame.
  std::int64_t startFrame = 0;
  // Look-ahead over the most recent frames; the next chunk replaces it.
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

  // The value of `speaker` in chunk frame `frame`, 0 outside the chunk's frames or slots.
  float probability(int speaker, std::int64_t frame, int numSpeakers) const;
  float tentativeProbability(int speaker, std::int64_t frame, int numSpeakers) const;

  bool operator==(const DiarizerChunkResult&) const = default;
};

struct DiarizerTimelineUpdate {
  // Segments finalized by this update.
  std::vector<DiarizerSegment> finalizedSegments;
  // The complete current tentative picture.
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace voxtrel
