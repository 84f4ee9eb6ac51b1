/*
 * Ranks each speaker's frames by a log-probability score and picks cacheCapacity of them to keep.
 * scoreSpeakerCacheFrames turns frame-major probabilities into speaker-major scores, with
 * -infinity for unlikely frames. selectSpeakerCacheFrames widens each row with +infinity
 * placeholders and adds the bonuses. It then takes the best flat indices with topK and sorts them
 * into speaker and time order. Buffers come from the caller's scratch and selection, so repeated
 * calls reuse storage.
 */
#include "VoxtrelAudio/Diarizer/SpeakerCacheCompression.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace voxtrel {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kStrongBonus = 2.0f * std::numbers::ln2_v<float>;
constexpr float kWeakBonus = std::numbers::ln2_v<float>;

// Indices of the k highest values, highest first; among equal values the lower index first.
// Keeps a sorted window of k by insertion instead of sorting everything.
void topK(std::span<const float> values, int k, bool skipNegativeInfinity,
          std::vector<int>& window) {
  window.clear();
  if (k <= 0)
    return;
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    const float v = values[i];
    if (skipNegativeInfinity && v == -kInfinity)
      continue;
    // A full window admits only a value strictly above its lowest entry, so a later tie never
    // enters; NaN fails this test too.
    if (static_cast<int>(window.size()) == k && !(v > values[window.back()]))
      continue;
    // After every earlier entry that is at least as high: an equal value never displaces one
    // that came first.
    auto at = std::upper_bound(window.begin(), window.end(), v,
                               [&](float value, int index) { return value > values[index]; });
    if (static_cast<int>(window.size()) == k)
      window.pop_back();
    window.insert(at, i);
  }
}

void boostTop(std::span<float> speakerScores, int k, float bonus, std::vector<int>& window) {
  topK(speakerScores, k, true, window);
  for (int frame : window)
    speakerScores[frame] += bonus;
}

}  // namespace

void scoreSpeakerCacheFrames(std::span<const float> probabilities, int frameCount,
                             const SpeakerCacheCompressionParams& params,
                             std::vector<float>& scores) {
  const int speakers = params.numSpeakers;
  const float t = params.predScoreThreshold;
  scores.resize(static_cast<size_t>(speakers) * frameCount);
  for (int f = 0; f < frameCount; ++f) {
    const float* p = probabilities.data() + static_cast<size_t>(f) * speakers;
    float absentAll = 0.0f;
    for (int s = 0; s < speakers; ++s)
      absentAll += std::log1p(-std::min(p[s], 1.0f - t));
    for (int s = 0; s < speakers; ++s) {
      // A score is thus log max(p, t) + ln 2 plus the other speakers' log(1 − min(q, 1 − t)). For
      // p 0.9, other 0.1, t 0.25: −0.105 + 0.693 − 0.105 ≈ 0.48.
      scores[static_cast<size_t>(s) * frameCount + f] = std::log(std::max(p[s], t)) -
                                                        std::log1p(-std::min(p[s], 1.0f - t)) +
                                                        std::numbers::ln2_v<float> + absentAll;
    }
  }
  for (int s = 0; s < speakers; ++s) {
    float* row = scores.data() + static_cast<size_t>(s) * frameCount;
    int positives = 0;
    for (int f = 0; f < frameCount; ++f) {
      if (probabilities[static_cast<size_t>(f) * speakers + s] > 0.5f && row[f] > 0.0f)
        ++positives;
    }
    // With minPositiveCount 0 this always holds, so every non-positive score is disabled.
    const bool dropNonPositive = positives >= params.minPositiveCount;
    for (int f = 0; f < frameCount; ++f) {
      const float p = probabilities[static_cast<size_t>(f) * speakers + s];
      if (p <= 0.5f || (dropNonPositive && row[f] <= 0.0f))
        row[f] = -kInfinity;
    }
  }
}

void selectSpeakerCacheFrames(std::span<const float> probabilities, int frameCount,
                              const SpeakerCacheCompressionParams& params,
                              SpeakerCacheCompressionScratch& scratch,
                              SpeakerCacheSelection& selection) {
  const int speakers = params.numSpeakers;
  const int sil = std::max(params.silenceFramesPerSpeaker, 0);
  const int frames = frameCount + sil;
  scoreSpeakerCacheFrames(probabilities, frameCount, params, scratch.scores);

  // Re-lay the scores with room for the silence placeholders after each speaker's frames.
  auto& scores = scratch.scores;
  scores.resize(static_cast<size_t>(speakers) * frames);
  // Rows move right from s·frameCount to s·frames, the last speaker first, so no row is
  // overwritten before it moves; with frameCount 5 and one placeholder, row 1 moves from [5, 10)
  // to [6, 11).
  for (int s = speakers - 1; s >= 0; --s) {
    std::copy_backward(scores.begin() + static_cast<ptrdiff_t>(s) * frameCount,
                       scores.begin() + static_cast<ptrdiff_t>(s + 1) * frameCount,
                       scores.begin() + static_cast<ptrdiff_t>(s) * frames + frameCount);
  }

  // With the flag clear the bonus is always added, zero or negative included.
  const bool boostLatest = !params.boostLatestOnlyWhenPositive || params.scoresBoostLatest > 0.0f;
  for (int s = 0; s < speakers; ++s) {
    std::span<float> row(scores.data() + static_cast<size_t>(s) * frames, frameCount);
    if (boostLatest) {
      for (int f = std::max(params.cacheCapacity, 0); f < frameCount; ++f) {
        if (!params.boostLatestOnlyWhenPositive || row[f] != -kInfinity)
          row[f] += params.scoresBoostLatest;
      }
    }
    // Boosts follow the latest bonus, which can decide which frames they reach; topK skips
    // disabled frames, so they stay -infinity.
    if (params.strongBoostCount > 0)
      boostTop(row, std::min(params.strongBoostCount, frameCount), kStrongBonus, scratch.topK);
    if (params.weakBoostCount > 0)
      boostTop(row, std::min(params.weakBoostCount, frameCount), kWeakBonus, scratch.topK);
    std::fill_n(row.data() + frameCount, sil, kInfinity);
  }

  // Slots with no usable score sort after every real flat index.
  constexpr int kUnused = std::numeric_limits<int>::max();
  const int capacity = std::max(params.cacheCapacity, 0);
  // +infinity placeholders are taken first; -infinity scores enter only when too few others
  // remain, and are then marked unused.
  topK(scores, capacity, false, scratch.flatIndices);
  auto& flat = scratch.flatIndices;
  for (int& index : flat) {
    if (scores[index] == -kInfinity)
      index = kUnused;
  }
  flat.resize(capacity, kUnused);
  // Flat indices are speaker·frames + frame, so ascending order groups slots by speaker in time,
  // with placeholders after each speaker's frames and unused slots last.
  std::sort(flat.begin(), flat.end());

  selection.frameIndices.resize(capacity);
  selection.disabled.resize(capacity);
  for (int slot = 0; slot < capacity; ++slot) {
    const int index = flat[slot];
    // With frames 6 (five real, one placeholder), index 8 is speaker 1's frame 2 and index 11 its
    // disabled placeholder.
    const int frame = index == kUnused ? frameCount : index % frames;
    const bool disabled = frame >= frameCount;
    selection.disabled[slot] = disabled;
    selection.frameIndices[slot] = disabled ? 0 : frame;
  }
}

}  // namespace voxtrel
