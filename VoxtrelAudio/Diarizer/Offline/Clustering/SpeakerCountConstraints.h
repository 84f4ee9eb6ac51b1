#pragma once
// Resolved speaker-count limits of a clustering run: 1 ≤ minSpeakers ≤ maxSpeakers, and the
// exact count is present exactly when the two are equal. A plain value.

#include <optional>

namespace voxtrel {

struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;
  int minSpeakers = 1;
  int maxSpeakers = 1;

  // Limits for `numEmbeddings` training embeddings from the requested exact count or bounds;
  // an exact count wins over the bounds. Never fails: out-of-range requests are clamped.
  static SpeakerCountConstraints resolve(int numEmbeddings, std::optional<int> numSpeakers,
                                         std::optional<int> minSpeakers,
                                         std::optional<int> maxSpeakers);

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace voxtrel
