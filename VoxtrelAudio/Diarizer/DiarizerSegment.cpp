/*
 * Builds and edits `DiarizerSegment` values. `fromTimes` converts seconds to frames by rounding.
 * `absorb`, `extendEnd` and `extendStart` only ever widen a segment's frame range, and `absorb`
 * also blends the two activities by length.
 */
#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"

#include <algorithm>
#include <cmath>

namespace voxtrel {

namespace {

// Example: 1.0 s at 0.08 s frames is about 12.5, which `llround` takes to 13; NaN or infinite
// quotients give 0.
std::int64_t frameAt(float time, float frameDurationSeconds) {
  const float frames = time / frameDurationSeconds;
  // A zero frame duration places nothing anywhere but at frame 0 rather than overflowing.
  if (!std::isfinite(frames)) {
    return 0;
  }
  // Clamping to ±1e15 keeps a huge finite quotient inside the int64 range that `llround` returns.
  constexpr float kLimit = 1e15f;
  return std::llround(std::clamp(frames, -kLimit, kLimit));
}

}  // namespace

DiarizerSegment DiarizerSegment::make(int speakerIndex, std::int64_t startFrame,
                                      std::int64_t endFrame, bool finalized,
                                      float frameDurationSeconds, float activity) {
  DiarizerSegment segment;
  // Every call draws a fresh id, so two segments made from the same values have different ids yet
  // still compare equal.
  segment.id = Uuid::random();
  segment.speakerIndex = speakerIndex;
  segment.startFrame = startFrame;
  segment.endFrame = endFrame;
  segment.isFinalized = finalized;
  segment.frameDurationSeconds = frameDurationSeconds;
  segment.activity = activity;
  return segment;
}

DiarizerSegment DiarizerSegment::fromTimes(int speakerIndex, float startTime, float endTime,
                                           bool finalized, float frameDurationSeconds,
                                           float activity) {
  return make(speakerIndex, frameAt(startTime, frameDurationSeconds),
              frameAt(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

std::string DiarizerSegment::speakerLabel() const {
  return "Speaker " + std::to_string(speakerIndex);
}

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
  // Inclusive on both ends: [0,5) and [5,8) overlap because 5 >= 5.
  return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const double ownLength = static_cast<double>(length());
  const double otherLength = static_cast<double>(other.length());
  // Example: activity 0.6 over 10 frames absorbing 0.9 over 30 frames gives (6+27)/40 = 0.825. Two
  // zero-length segments give 0 instead of dividing by zero.
  const double total = ownLength + otherLength;
  activity =
      total == 0.0
          ? 0.0f
          : static_cast<float>((activity * ownLength + other.activity * otherLength) / total);
  // The id, slot and finalized flag stay those of this segment.
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t toFrame) {
  endFrame = std::max(endFrame, toFrame);
}

void DiarizerSegment::extendStart(std::int64_t toFrame) {
  startFrame = std::min(startFrame, toFrame);
}

}  // namespace voxtrel
