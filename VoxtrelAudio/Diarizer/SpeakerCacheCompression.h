#pragma once
// Score-based selection of the frames a speaker cache keeps when it overflows. Shared by the
// Sortformer and Nemotron 3 state updaters, which differ only in the numbers below and in how
// they fill the slots the selection disables.

#include <span>
#include <vector>

namespace voxtrel {

struct SpeakerCacheCompressionParams {
  int numSpeakers = 4;
  // Frames the compressed cache holds.
  int cacheCapacity = 188;
  // Silence placeholder frames appended per speaker (score +infinity).
  int silenceFramesPerSpeaker = 3;
  // Top-k sizes of the strong (2 ln 2) and weak (ln 2) boosts, and the positive-frame count from
  // which a speaker's non-positive scores are disabled.
  int strongBoostCount = 33;
  int weakBoostCount = 66;
  int minPositiveCount = 22;
  float predScoreThreshold = 0.25f;
  // Added on every speaker to frames at or beyond cacheCapacity.
  float scoresBoostLatest = 0.05f;
  // When set, that bonus is added only when positive and never to a disabled (-infinity) score.
  bool boostLatestOnlyWhenPositive = false;
};

// The numbers of a streaming configuration (Sortformer's or Nemotron 3's, which name their fields
// alike): per = capacity / speakers, base = per - silence frames, and the boost and
// positive-frame counts as the configured rates of base.
template <typename Config>
SpeakerCacheCompressionParams speakerCacheCompressionParams(const Config& config,
                                                            bool boostLatestOnlyWhenPositive) {
  const int perSpeaker = config.spkcacheLen / config.numSpeakers;
  const auto ofBase = [&](float rate) {
    return static_cast<int>(rate * static_cast<float>(perSpeaker - config.spkcacheSilFramesPerSpk));
  };
  SpeakerCacheCompressionParams params;
  params.numSpeakers = config.numSpeakers;
  params.cacheCapacity = config.spkcacheLen;
  params.silenceFramesPerSpeaker = config.spkcacheSilFramesPerSpk;
  params.strongBoostCount = ofBase(config.strongBoostRate);
  params.weakBoostCount = ofBase(config.weakBoostRate);
  params.minPositiveCount = ofBase(config.minPosScoresRate);
  params.predScoreThreshold = config.predScoreThreshold;
  params.scoresBoostLatest = config.scoresBoostLatest;
  params.boostLatestOnlyWhenPositive = boostLatestOnlyWhenPositive;
  return params;
}

// One slot per cache frame, grouped by speaker in time order. A disabled slot (silence
// placeholder, -infinity score or unfilled) has frame index 0.
struct SpeakerCacheSelection {
  std::vector<int> frameIndices;
  std::vector<bool> disabled;
};

// Reusable buffers, so that a session's compressions allocate once.
struct SpeakerCacheCompressionScratch {
  std::vector<float> scores;
  std::vector<int> topK;
  std::vector<int> flatIndices;
};

// The per-speaker frame scores after disabling (-infinity) low ones, speaker-major
// (scores[speaker * frameCount + frame]); no boosts yet. Exposed for tests and diagnostics.
void scoreSpeakerCacheFrames(std::span<const float> probabilities, int frameCount,
                             const SpeakerCacheCompressionParams& params,
                             std::vector<float>& scores);

// Chooses cacheCapacity slots among `frameCount` frames whose speaker probabilities are
// `probabilities` (frame-major, numSpeakers per frame). frameCount must exceed cacheCapacity.
void selectSpeakerCacheFrames(std::span<const float> probabilities, int frameCount,
                              const SpeakerCacheCompressionParams& params,
                              SpeakerCacheCompressionScratch& scratch,
                              SpeakerCacheSelection& selection);

}  // namespace voxtrel
