/*
 * Builds timeline configurations from frame counts or from seconds, with defaults for an unset
 * slot count and frame duration. Converts seconds to whole frames, and maps a model probability to
 * the value its activity type calls for.
 */
#include "VoxtrelAudio/Diarizer/DiarizerTimelineConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voxtrel {

// sigmoids return the probability as given. logits return log(p/(1-p)) after clamping p to [1e-6,
// 0.999999], so 0 and 1 still give finite values; for example 0.5 maps to 0 and 0.9 to about 2.2.
float diarizerActivity(DiarizerActivityType type, float probability) {
  switch (type) {
    case DiarizerActivityType::sigmoids:
      return probability;
    case DiarizerActivityType::logits: {
      const float x = std::clamp(probability, 1e-6f, 0.999999f);
      return std::log(x / (1.0f - x));
    }
  }
  // Reached only for a value outside both cases, and falls back to the probability.
  return probability;
}

DiarizerTimelineConfig DiarizerTimelineConfig::make(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, int onsetPadFrames, int offsetPadFrames, int minFramesOn,
    int minFramesOff, DiarizerActivityType activityType, std::optional<int> maxStoredFrames,
    bool storeSegments) {
  DiarizerTimelineConfig config;
  // An unset slot count or frame duration falls back to the defaults.
  config.numSpeakers = numSpeakers.value_or(kDefaultNumSpeakers);
  config.frameDurationSeconds = frameDurationSeconds.value_or(kDefaultFrameDurationSeconds);
  config.onsetThreshold = onsetThreshold;
  config.offsetThreshold = offsetThreshold;
  config.onsetPadFrames = onsetPadFrames;
  config.offsetPadFrames = offsetPadFrames;
  config.minFramesOn = minFramesOn;
  config.minFramesOff = minFramesOff;
  config.maxStoredFrames = maxStoredFrames;
  config.activityType = activityType;
  config.storeSegments = storeSegments;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::makeFromSeconds(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
    float minDurationOff, DiarizerActivityType activityType, std::optional<int> maxStoredFrames,
    bool storeSegments) {
  // Frame counts start at 0 and are then set from seconds through the setters, once
  // frameDurationSeconds is in place.
  DiarizerTimelineConfig config =
      make(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
           activityType, maxStoredFrames, storeSegments);
  config.setOnsetPadSeconds(onsetPadSeconds);
  config.setOffsetPadSeconds(offsetPadSeconds);
  config.setMinDurationOn(minDurationOn);
  config.setMinDurationOff(minDurationOff);
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds) {
  return make(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0);
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() {
  // Four slots of 0.08 s frames with the plain thresholds and zero paddings of defaultConfig.
  return defaultConfig(4, 0.08f);
}

int DiarizerTimelineConfig::framesForSeconds(float seconds) const {
  // Rounded to the nearest frame: 0.16 s at 0.01 s per frame is 16 frames, and 0.25 s at 0.08 s is
  // 3.125, rounded to 3.
  const float frames = seconds / frameDurationSeconds;
  // A zero or non-finite frame duration gives no whole frames; huge ratios saturate.
  if (!std::isfinite(frames)) {
    return 0;
  }
  // Clamping to half of int's maximum keeps the rounded value inside int's range before the cast.
  // Negative seconds give negative counts, which the timeline reads as 0.
  constexpr float kLimit = static_cast<float>(std::numeric_limits<int>::max() / 2);
  return static_cast<int>(std::round(std::clamp(frames, -kLimit, kLimit)));
}

}  // namespace voxtrel
