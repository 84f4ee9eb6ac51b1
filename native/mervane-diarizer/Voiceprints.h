#pragma once
// Comparing voiceprints: cosine distance, the repetition of short audio before extraction, and
// the choice of the nearest voiceprint with its limit and margin. Plain functions.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace mervane::diarizer {

// Over the first min(|a|, |b|) values: 1 − a·b ÷ (‖b‖ ‖a‖); 1 when `a` is empty or either sum of
// squares is not above 0.
float cosineDistance(std::span<const float> a, std::span<const float> b);

// Audio shorter than `voiceprintMinSamples` with whole copies of itself appended until it
// reaches that length; longer (or empty) audio unchanged.
std::vector<float> tile(std::span<const float> samples);

template <typename Key>
struct RankedVoiceprint {
  Key key;
  float distance = 0.0f;
};

// Distances from `voice` to every voiceprint, nearest first; equal distances keep the
// voiceprints' order, and a distance that is not a number comes last.
template <typename Key>
std::vector<RankedVoiceprint<Key>> rankByDistance(
    std::span<const float> voice, const std::map<Key, std::vector<float>>& voiceprints) {
  std::vector<RankedVoiceprint<Key>> ranked;
  ranked.reserve(voiceprints.size());
  for (const auto& [key, voiceprint] : voiceprints) {
    ranked.push_back({key, cosineDistance(voice, voiceprint)});
  }
  const auto order = [](float d) {
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  };
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    return order(a.distance) < order(b.distance);
  });
  return ranked;
}

// The nearest key when its distance d1 ≤ `maxDistance` and, when there is a second one at d2,
// d2 − d1 ≥ `minMargin`.
template <typename Key>
std::optional<Key> clearWinner(const std::vector<RankedVoiceprint<Key>>& ranked, float maxDistance,
                               float minMargin) {
  if (ranked.empty() || !(ranked.front().distance <= maxDistance)) {
    return std::nullopt;
  }
  const auto second = std::next(ranked.begin());
  if (second != ranked.end() && !(second->distance - ranked.front().distance >= minMargin)) {
    return std::nullopt;
  }
  return ranked.front().key;
}

}  // namespace mervane::diarizer
