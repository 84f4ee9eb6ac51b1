#pragma once
// Test support: a voiceprint source that tells voices apart by their level. Audio whose first
// sample is v has the voice registered for round(v × 1000), if any; every call is recorded.

#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "Voiceprinter.h"

namespace mervane::diarizer::testing {

class FakeVoiceprinter final : public VoiceprintExtractor {
 public:
  // Audio at `level` (a multiple of 0.001) has `voice`.
  void add(float level, std::vector<float> voice) { voices_[codeOf(level)] = std::move(voice); }

  std::optional<std::vector<float>> extract(std::span<const float> samples) override {
    calls.emplace_back(samples.begin(), samples.end());
    if (samples.empty()) {
      return std::nullopt;
    }
    const auto found = voices_.find(codeOf(samples[0]));
    return found == voices_.end() ? std::nullopt : std::optional(found->second);
  }

  // Sample counts of the calls so far.
  std::vector<std::size_t> callSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& call : calls) {
      sizes.push_back(call.size());
    }
    return sizes;
  }

  std::vector<std::vector<float>> calls;

 private:
  static long codeOf(float level) { return std::lround(level * 1000.0f); }

  std::map<long, std::vector<float>> voices_;
};

// A unit vector of two values at cosine distance `distance` from (1, 0), on the side `sign`.
inline std::vector<float> atDistance(float distance, float sign = 1.0f) {
  const double c = 1.0 - distance;
  return {static_cast<float>(c), static_cast<float>(sign * std::sqrt(1.0 - c * c))};
}

}  // namespace mervane::diarizer::testing
