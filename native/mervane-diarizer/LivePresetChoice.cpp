/*
 * Implements the fallback list and the choice. `chooseLivePreset` walks `livePresetFallbacks`,
 * asking `factorOf` one preset at a time and stopping once one keeps up.
 */
#include "LivePresetChoice.h"

#include <algorithm>
#include <array>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace mervane::diarizer {

namespace {

constexpr std::array<std::string_view, 6> kOrder = {
    "low", "fast", "fast32-split", "fast32-split-w8a8", "c128-split", "c128-split-w8a8"};

// Packed frames the network runs per second of audio: what a chunk costs, spread over its audio.
double framesPerSecond(const voxtrel::Nemotron3Config& config) {
  return config.packedFrames() / config.chunkSeconds();
}

}  // namespace

std::vector<std::string> livePresetFallbacks(std::string_view requested) {
  const auto at = std::find(kOrder.begin(), kOrder.end(), requested);
  // A preset in the order falls back to exactly those after it; for example, "fast32-split" gives
  // fast32-split-w8a8, c128-split and c128-split-w8a8.
  if (at != kOrder.end())
    return {std::next(at), kOrder.end()};
  const auto config = voxtrel::Nemotron3Config::preset(requested);
  std::vector<std::string> cheaper;
  // Outside the order, the presets of the order with strictly fewer frames per second are kept, in
  // order. An unknown key gives an empty list.
  for (const auto key : kOrder) {
    if (config &&
        framesPerSecond(*voxtrel::Nemotron3Config::preset(key)) < framesPerSecond(*config))
      cheaper.emplace_back(key);
  }
  return cheaper;
}

LivePresetChoice chooseLivePreset(
    const std::string& requested,
    const std::function<std::optional<double>(const std::string&)>& factorOf) {
  LivePresetChoice choice{requested, factorOf(requested), std::nullopt};
  choice.chosenFactor = choice.requestedFactor;
  if (!choice.requestedFactor || *choice.requestedFactor <= kMaxRealTimeFactor)
    return choice;
  for (const auto& candidate : livePresetFallbacks(requested)) {
    const auto factor = factorOf(candidate);
    // A candidate must beat the best factor so far, not just the request's. So a -w8a8 measured
    // slower than its fp32 sibling is passed over.
    if (!factor || *factor >= *choice.chosenFactor)
      continue;
    choice.preset = candidate;
    choice.chosenFactor = factor;
    // Stops at the first preset that keeps up. Otherwise the loop runs on and ends holding the
    // fastest one measured.
    if (*factor <= kMaxRealTimeFactor)
      break;
  }
  return choice;
}

}  // namespace mervane::diarizer
