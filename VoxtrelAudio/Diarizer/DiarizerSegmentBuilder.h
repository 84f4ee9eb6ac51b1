#pragma once
// The binarizer that turns one pass of frame-major predictions into speaker segments: onset/offset
// hysteresis on the raw probabilities, padding around each turn, short turns dropped and short
// gaps bridged. Its per-slot state (`SegmentScratch`) carries runs and pending turns from one
// chunk to the next. Not locked: the timeline calls it under its own lock.

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineConfig.h"

namespace voxtrel {

// Binarizer state of one slot; frames are absolute, sums are of activities.
struct SegmentScratch {
  static constexpr std::int64_t kNoFrame = std::numeric_limits<std::int64_t>::min();

  bool speaking = false;
  // A finished turn is waiting in case the next turn joins it.
  bool hasSegment = false;
  // The pending segment, padded.
  std::int64_t startFrame = kNoFrame;
  std::int64_t endFrame = kNoFrame;
  float activitySum = 0.0f;
  std::int64_t activeFrameCount = 0;
  // Padded start of the current run, and what it has gathered so far.
  std::int64_t unmergedStartFrame = kNoFrame;
  float unmergedActivitySum = 0.0f;
  std::int64_t unmergedActiveFrameCount = 0;

  bool operator==(const SegmentScratch&) const = default;
};

struct SegmentPass {
  // Frame-major, `numSpeakers` values per frame; frame k is absolute frame cursorFrame + k.
  std::span<const float> predictions;
  std::int64_t cursorFrame = 0;
  // A finalized pass updates the scratches and may keep a turn pending for the next chunk; a
  // tentative pass works on copies and reports everything it sees.
  bool isFinalized = false;
  // Whether a tentative pass reports the turns still running at its end.
  bool wantsTrailing = false;
};

// Runs one pass over every slot of `scratches` (one per slot). Segments go to `emit` slot by slot
// in ascending order and, within a slot, in time order.
void updateSegments(const DiarizerTimelineConfig& config, const SegmentPass& pass,
                    std::vector<SegmentScratch>& scratches,
                    const std::function<void(const DiarizerSegment&)>& emit);

}  // namespace voxtrel
