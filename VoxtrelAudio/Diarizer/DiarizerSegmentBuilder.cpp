/*
 * Binarizes each slot's probabilities into padded segments with a per-slot state machine.
 * `frame()` opens a run above the onset threshold and closes it below the offset threshold.
 * `endRun` keeps a run only if it covers the minimum span, and a run starting within the gap of a
 * pending turn merges into it. `finish()` decides whether the pending turn is emitted now, kept
 * for the next chunk, or reported tentatively. Finalized passes write into the caller's scratches,
 * while tentative passes work on a per-slot copy so the stored state is untouched.
 */
#include "VoxtrelAudio/Diarizer/DiarizerSegmentBuilder.h"

#include <algorithm>

namespace voxtrel {

namespace {

struct Limits {
  std::int64_t onsetPad;
  std::int64_t offsetPad;
  // Shortest kept turn including its padding.
  std::int64_t span;
  std::int64_t gap;
};

class SlotBuilder {
 public:
  // Example: onset pad 2, offset pad 3 and minFramesOn 5 give a span of 10.
  SlotBuilder(const DiarizerTimelineConfig& config, const SegmentPass& pass, int slot,
              SegmentScratch& scratch, const std::function<void(const DiarizerSegment&)>& emit)
      : config_(config),
        pass_(pass),
        slot_(slot),
        scratch_(scratch),
        emit_(emit),
        limits_{config.onsetPadFrames, config.offsetPadFrames,
                static_cast<std::int64_t>(config.onsetPadFrames) + config.offsetPadFrames +
                    config.minFramesOn,
                config.minFramesOff} {}

  // Hysteresis: p must exceed onsetThreshold to start a run but only needs to stay at or above
  // offsetThreshold to continue, so values between the two keep the current state.
  void frame(std::int64_t t, float p) {
    if (!scratch_.speaking) {
      if (p > config_.onsetThreshold) {
        startRun(t, p);
      }
    } else if (p >= config_.offsetThreshold) {
      scratch_.unmergedActiveFrameCount += 1;
      scratch_.unmergedActivitySum += diarizerActivity(config_.activityType, p);
    } else if (p < config_.offsetThreshold) {
      endRun(t);
    }
  }

  // `end` is the absolute frame just past this pass.
  void finish(std::int64_t frameCount) {
    const std::int64_t end = pass_.cursorFrame + frameCount;
    if (scratch_.hasSegment) {
      // A tentative pass reports the pending turn as it stands; the copy it works on is discarded
      // afterwards.
      if (!pass_.isFinalized) {
        emitPending(false);
      } else if (scratch_.endFrame < end - limits_.gap - limits_.onsetPad - limits_.offsetPad) {
        // No later run can reach back far enough to join it.
        emitPending(true);
        scratch_.hasSegment = false;
        scratch_.activitySum = 0.0f;
        scratch_.activeFrameCount = 0;
      }
    } else if (!pass_.isFinalized && pass_.wantsTrailing && scratch_.speaking) {
      emitTrailing(end + limits_.offsetPad);
    }
  }

 private:
  // The run's start is padded back. For example, t 50 with onset pad 2 gives 48.
  void startRun(std::int64_t t, float p) {
    scratch_.unmergedStartFrame = t - limits_.onsetPad;
    scratch_.unmergedActivitySum = diarizerActivity(config_.activityType, p);
    scratch_.unmergedActiveFrameCount = 1;
    scratch_.speaking = true;
    // If a turn is pending and this run begins within `gap` frames of its end, the pending start
    // and sums are kept so the two merge. Otherwise the pending turn is emitted first and the sums
    // restart.
    if (!scratch_.hasSegment) {
      scratch_.startFrame = scratch_.unmergedStartFrame;
    } else if (scratch_.endFrame + limits_.gap < scratch_.unmergedStartFrame) {
      emitPending(pass_.isFinalized);
      scratch_.startFrame = scratch_.unmergedStartFrame;
      scratch_.activitySum = 0.0f;
      scratch_.activeFrameCount = 0;
    }
    // The pending turn is now carried by the open run until `endRun` decides whether it stands
    // again.
    scratch_.hasSegment = false;
  }

  // Example: padded start 48 with span 10, ending at t 54 with offset pad 3, gives end 57 < 58, so
  // the run is dropped.
  void endRun(std::int64_t t) {
    scratch_.speaking = false;
    const std::int64_t end = t + limits_.offsetPad;
    if (end < scratch_.unmergedStartFrame + limits_.span) {
      // Too short: dropped, but a pending turn it had joined stands again when long enough.
      scratch_.hasSegment = scratch_.startFrame + limits_.span <= scratch_.endFrame;
      return;
    }
    // A long enough run sets the pending end and adds its sums, either extending a merged turn or
    // standing alone.
    scratch_.endFrame = end;
    scratch_.activitySum += scratch_.unmergedActivitySum;
    scratch_.activeFrameCount += scratch_.unmergedActiveFrameCount;
    scratch_.hasSegment = true;
  }

  // Reports the open run as a tentative turn ending at trailingEnd, but only when the pending
  // start lies at least `span` before it. The run's own sums join only when the run alone is long
  // enough.
  void emitTrailing(std::int64_t trailingEnd) {
    if (trailingEnd < scratch_.startFrame + limits_.span) {
      return;
    }
    if (scratch_.unmergedStartFrame + limits_.span <= trailingEnd) {
      scratch_.activitySum += scratch_.unmergedActivitySum;
      scratch_.activeFrameCount += scratch_.unmergedActiveFrameCount;
      scratch_.endFrame = trailingEnd;
    }
    emitPending(false);
  }

  void emitPending(bool finalized) {
    // The mean activity is the sum over active frames, or 0 when none were counted. For example, a
    // sum of 2.4 over 3 frames gives 0.8.
    const float activity =
        scratch_.activeFrameCount < 1
            ? 0.0f
            : scratch_.activitySum / static_cast<float>(scratch_.activeFrameCount);
    emit_(DiarizerSegment::make(slot_, scratch_.startFrame, scratch_.endFrame, finalized,
                                config_.frameDurationSeconds, activity));
  }

  const DiarizerTimelineConfig& config_;
  const SegmentPass& pass_;
  int slot_;
  SegmentScratch& scratch_;
  const std::function<void(const DiarizerSegment&)>& emit_;
  Limits limits_;
};

}  // namespace

void updateSegments(const DiarizerTimelineConfig& config, const SegmentPass& pass,
                    std::vector<SegmentScratch>& scratches,
                    const std::function<void(const DiarizerSegment&)>& emit) {
  const int numSpeakers = config.numSpeakers;
  if (numSpeakers <= 0) {
    return;
  }
  // Integer division drops leftover values; for example, 10 values with 4 speakers give 2 frames.
  const auto frameCount = static_cast<std::int64_t>(pass.predictions.size() / numSpeakers);
  // An empty pass still runs when trailing turns are wanted, so `finish` can report them.
  if (frameCount == 0 && !pass.wantsTrailing) {
    return;
  }
  // Slots beyond the scratch vector get no segments.
  const int slots = std::min(numSpeakers, static_cast<int>(scratches.size()));
  for (int slot = 0; slot < slots; ++slot) {
    SegmentScratch copy = scratches[slot];
    // A finalized pass mutates the stored scratch; a tentative pass mutates only this local copy,
    // which is dropped after the slot.
    SlotBuilder builder(config, pass, slot, pass.isFinalized ? scratches[slot] : copy, emit);
    for (std::int64_t k = 0; k < frameCount; ++k) {
      // The index is frame-major: frame k of slot s is at k*numSpeakers + s.
      builder.frame(pass.cursorFrame + k, pass.predictions[k * numSpeakers + slot]);
    }
    builder.finish(frameCount);
  }
}

}  // namespace voxtrel
