#pragma once
// One speaker turn on a timeline: a slot, a frame range [startFrame, endFrame) with frames of
// `frameDurationSeconds`, whether it is final, and its mean activity. A plain value; segments
// compare by position and slot only (the id is ignored) and order by start, end, then slot.

#include <compare>
#include <cstdint>
#include <string>

#include "VoxtrelAudio/Shared/Uuid.h"

namespace voxtrel {

struct DiarizerSegment {
  Uuid id;  // new for every segment
  int speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  bool isFinalized = false;
  float frameDurationSeconds = 0.08f;
  // Mean activity over the segment's active frames.
  float activity = 0.0f;

  static DiarizerSegment make(int speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                              bool finalized, float frameDurationSeconds, float activity);
  // Frames are round(time / frameDurationSeconds), half away from zero.
  static DiarizerSegment fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity);

  std::int64_t length() const { return endFrame - startFrame; }
  float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
  float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
  // "Speaker " followed by the slot.
  std::string speakerLabel() const;

  // True when each segment ends at or after the other's start (touching segments overlap).
  bool overlaps(const DiarizerSegment& other) const;
  // Widens to cover both; the activity becomes the length-weighted mean of both.
  void absorb(const DiarizerSegment& other);
  // Only ever widen.
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame &&
           a.speakerIndex == b.speakerIndex;
  }
  friend std::weak_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (auto c = a.startFrame <=> b.startFrame; c != 0) {
      return c;
    }
    if (auto c = a.endFrame <=> b.endFrame; c != 0) {
      return c;
    }
    return a.speakerIndex <=> b.speakerIndex;
  }
};

}  // namespace voxtrel
