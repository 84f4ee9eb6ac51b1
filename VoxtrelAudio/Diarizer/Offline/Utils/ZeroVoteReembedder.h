#pragma once
// Finds single-speaker stretches that no cluster voted for, and picks the centroid closest to a
// fresh embedding of such a stretch. Stateless.

#include <functional>
#include <optional>
#include <vector>

namespace voxtrel {

// Embeds the recording between two times in seconds; nothing when that fails.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

struct ZeroVoteReembedder {
  // Half-open range of global frame indices.
  struct Run {
    int start = 0;
    int end = 0;
    bool operator==(const Run&) const = default;
  };

  struct Assignment {
    int centroidIndex = 0;
    std::vector<double> cosines;
  };

  // Maximal runs of frames with exactly one speaker and no vote at all, at least
  // `minDurationSeconds` long. `activationSums` holds the raw vote row of each frame.
  static std::vector<Run> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                     const std::vector<std::vector<double>>& activationSums,
                                     double frameDuration, double minDurationSeconds);

  // The centroid of highest cosine (first maximum) and every cosine; nothing for an empty or
  // non-finite embedding, no centroids, a length mismatch or a non-finite cosine.
  static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                              const std::vector<std::vector<double>>& centroids);
};

}  // namespace voxtrel
