#pragma once
// Settings of a speaker timeline: slot count, frame duration (seconds), onset/offset hysteresis
// thresholds compared with raw probabilities, and turn padding and minimum durations in frames,
// with seconds views over them. A plain value; every count below is in frames of
// `frameDurationSeconds`.

#include <optional>

namespace voxtrel {

// How a prediction turns into the activity averaged into a segment: the probability itself, or
// its logit with the probability clamped to [1e-6, 0.999999].
enum class DiarizerActivityType { sigmoids, logits };

float diarizerActivity(DiarizerActivityType type, float probability);

struct DiarizerTimelineConfig {
  static constexpr int kDefaultNumSpeakers = 1;
  static constexpr float kDefaultFrameDurationSeconds = 0.08f;

  int numSpeakers = kDefaultNumSpeakers;
  float frameDurationSeconds = kDefaultFrameDurationSeconds;
  // A silent slot starts speaking at a frame whose probability is above this.
  float onsetThreshold = 0.5f;
  // A speaking slot stops at a frame whose probability is below this.
  float offsetThreshold = 0.5f;
  int onsetPadFrames = 0;
  int offsetPadFrames = 0;
  // Shortest kept turn, measured without padding.
  int minFramesOn = 0;
  // Gaps of at most this many frames between padded turns are bridged.
  int minFramesOff = 0;
  // Finalized prediction frames kept: absent keeps all, 0 keeps none.
  std::optional<int> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  // Whether segments are kept in the timeline's speakers (they are always reported in updates).
  bool storeSegments = true;

  // The memberwise initialiser; absent values take the defaults above.
  static DiarizerTimelineConfig make(
      std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
      float onsetThreshold, float offsetThreshold, int onsetPadFrames, int offsetPadFrames,
      int minFramesOn, int minFramesOff,
      DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
      std::optional<int> maxStoredFrames = std::nullopt, bool storeSegments = true);

  // The same with the four durations in seconds, each rounded to whole frames.
  static DiarizerTimelineConfig makeFromSeconds(
      std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
      float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
      float minDurationOn, float minDurationOff,
      DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
      std::optional<int> maxStoredFrames = std::nullopt, bool storeSegments = true);

  // Thresholds 0.5, no padding, no minimum durations, all frames stored, sigmoids, segments kept.
  static DiarizerTimelineConfig defaultConfig(
      std::optional<int> numSpeakers = std::nullopt,
      std::optional<float> frameDurationSeconds = std::nullopt);
  // Four slots of 0.08 s frames, otherwise as `defaultConfig`.
  static DiarizerTimelineConfig sortformerDefault();

  // Whole frames for a duration: round(seconds / frameDurationSeconds), half away from zero.
  int framesForSeconds(float seconds) const;

  float onsetPadSeconds() const { return onsetPadFrames * frameDurationSeconds; }
  float offsetPadSeconds() const { return offsetPadFrames * frameDurationSeconds; }
  float minDurationOn() const { return minFramesOn * frameDurationSeconds; }
  float minDurationOff() const { return minFramesOff * frameDurationSeconds; }
  void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesForSeconds(seconds); }
  void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesForSeconds(seconds); }
  void setMinDurationOn(float seconds) { minFramesOn = framesForSeconds(seconds); }
  void setMinDurationOff(float seconds) { minFramesOff = framesForSeconds(seconds); }

  bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace voxtrel
