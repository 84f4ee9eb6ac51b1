/*
 * Implements the cosine distance between voiceprints and the repetition of short audio up to the
 * minimum voiceprint length. The ranking and margin rules are templates in the header.
 */
#include "Voiceprints.h"

#include "Settings.h"

namespace mervane::diarizer {

float cosineDistance(std::span<const float> a, std::span<const float> b) {
  const std::size_t count = std::min(a.size(), b.size());
  // Sums are kept in double to limit rounding over long float vectors.
  double dot = 0.0;
  double squaresA = 0.0;
  double squaresB = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    squaresA += static_cast<double>(a[i]) * a[i];
    squaresB += static_cast<double>(b[i]) * b[i];
  }
  // Empty or zero input returns 1, the distance of orthogonal vectors, and a NaN sum fails the > 0
  // test too. An infinite value passes that test: (1, 0) against (∞, 0) gives ∞ ÷ ∞, a NaN
  // distance.
  if (a.empty() || !(squaresA > 0.0) || !(squaresB > 0.0)) {
    return 1.0f;
  }
  return static_cast<float>(1.0 - dot / (std::sqrt(squaresB) * std::sqrt(squaresA)));
}

std::vector<float> tile(std::span<const float> samples) {
  std::vector<float> tiled(samples.begin(), samples.end());
  if (samples.empty()) {
    return tiled;
  }
  // Only whole copies are added. With the 48000 minimum the tests use, 7 samples grow to 6858
  // copies (48006 samples), and 47999 doubles to 95998.
  while (tiled.size() < static_cast<std::size_t>(settings::voiceprintMinSamples)) {
    tiled.insert(tiled.end(), samples.begin(), samples.end());
  }
  return tiled;
}

}  // namespace mervane::diarizer
