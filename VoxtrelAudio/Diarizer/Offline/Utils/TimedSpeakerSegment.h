#pragma once
// One output segment of offline diarization: a speaker label with its centroid and a quality
// score over a stretch of the recording. Times are in seconds. A plain value.

#include <string>
#include <vector>

namespace voxtrel {

struct TimedSpeakerSegment {
  // Random UUID text, new for every segment built, merged or trimmed.
  std::string id;
  // "S" followed by cluster index + 1.
  std::string speakerId;
  // The speaker's centroid in single precision.
  std::vector<float> embedding;
  float startTimeSeconds = 0.0f;
  float endTimeSeconds = 0.0f;
  // 0 … 1.
  float qualityScore = 0.0f;

  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

  // A fresh random (version 4) UUID in upper-case text form.
  static std::string newId();

  bool operator==(const TimedSpeakerSegment&) const = default;
};

}  // namespace voxtrel
