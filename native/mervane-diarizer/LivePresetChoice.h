#pragma once
// Which Nemotron 3 preset a live session runs when the requested one cannot keep up.
//
// A preset keeps up when its real-time factor (seconds of work per second of audio) is at most
// `kMaxRealTimeFactor`; the margin leaves room for the session's own work and a busy moment.
// Cheaper presets are tried in one fixed order, from the most accurate to the cheapest:
//
//   low → fast → fast32-split → fast32-split-w8a8 → c128-split → c128-split-w8a8
//
// Each `-w8a8` network comes right after the fp32 network of the same shape: it is taken only
// when measured to keep up where that one did not (int8 products made it faster), never on the
// assumption that it is faster. A requested preset in the order falls back to the presets after
// it; any other preset to those of the order that cost less (fewer packed frames per second of
// audio). When none keeps up, the fastest measured one runs, if it is faster than the request.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::diarizer {

inline constexpr double kMaxRealTimeFactor = 0.8;

// The presets tried, in order, when `requested` (a valid preset key) cannot keep up.
std::vector<std::string> livePresetFallbacks(std::string_view requested);

struct LivePresetChoice {
  std::string preset;
  std::optional<double> requestedFactor;
  std::optional<double> chosenFactor;

  bool operator==(const LivePresetChoice&) const = default;
};

// `factorOf` gives a preset's real-time factor, or nothing when it cannot be had (the preset
// cannot be loaded or measured); it is asked only as far as the choice needs. The request is
// kept when its factor is unknown or keeps up.
LivePresetChoice chooseLivePreset(
    const std::string& requested,
    const std::function<std::optional<double>(const std::string&)>& factorOf);

}  // namespace mervane::diarizer
