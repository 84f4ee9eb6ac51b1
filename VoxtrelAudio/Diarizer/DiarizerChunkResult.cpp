/*
 * Reads one speaker's probability out of a chunk's frame-major finalized or tentative array,
 * returning 0 for any slot, frame or index outside it.
 */
#include "VoxtrelAudio/Diarizer/DiarizerChunkResult.h"

namespace voxtrel {

namespace {

float valueAt(const std::vector<float>& predictions, std::int64_t frameCount, int speaker,
              std::int64_t frame, int numSpeakers) {
  // Frames here are chunk-relative, not absolute. For example, with 4 speakers, frame 2 and
  // speaker 1 read index 2*4+1 = 9.
  if (speaker < 0 || speaker >= numSpeakers || frame < 0 || frame >= frameCount) {
    return 0.0f;
  }
  const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
  // An array shorter than frameCount × numSpeakers also yields 0 instead of reading past its end.
  return index < predictions.size() ? predictions[index] : 0.0f;
}

}  // namespace

float DiarizerChunkResult::probability(int speaker, std::int64_t frame, int numSpeakers) const {
  return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int speaker, std::int64_t frame,
                                                int numSpeakers) const {
  return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace voxtrel
