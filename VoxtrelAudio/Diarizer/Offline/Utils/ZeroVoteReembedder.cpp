/*
 * Implements the two stateless helpers. detectRuns scans the frames for maximal runs in which
 * exactly one speaker is counted and every vote in the frame's row is zero, and keeps the runs
 * long enough. assignment computes the cosine of an embedding against each centroid and picks the
 * first maximum. Runs are half-open frame ranges. assignment returns nothing, rather than a
 * partial result, as soon as any input is unusable.
 */
#include "VoxtrelAudio/Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voxtrel {

std::vector<ZeroVoteReembedder::Run> ZeroVoteReembedder::detectRuns(
    const std::vector<int>& speakerCountPerFrame,
    const std::vector<std::vector<double>>& activationSums, double frameDuration,
    double minDurationSeconds) {
  std::vector<Run> runs;
  // Written as a negated comparison, so a NaN frame duration also returns no runs, as zero and
  // negative ones do.
  if (!(frameDuration > 0.0)) {
    return runs;
  }
  // Only frames that have both a speaker count and a vote row are scanned; extra entries in the
  // longer vector are ignored.
  const std::size_t frames = std::min(speakerCountPerFrame.size(), activationSums.size());
  // An empty vote row passes all_of, so it counts as unvoted.
  const auto unclaimed = [&](std::size_t g) {
    const auto& row = activationSums[g];
    return speakerCountPerFrame[g] == 1 &&
           std::all_of(row.begin(), row.end(), [](double vote) { return vote == 0.0; });
  };
  const auto keep = [&](std::size_t start, std::size_t end) {
    // A run is kept when its length in seconds reaches the minimum, so a run of exactly the
    // minimum stays, for example 2 frames × 0.25 s against 0.5 s.
    if (minDurationSeconds <= frameDuration * static_cast<double>(end - start)) {
      runs.push_back({static_cast<int>(start), static_cast<int>(end)});
    }
  };
  std::size_t g = 0;
  // The inner loop leaves g on the first frame that fails the test, which becomes the run's
  // exclusive end. The next pass of the outer loop rechecks that frame and skips it.
  while (g < frames) {
    if (!unclaimed(g)) {
      ++g;
      continue;
    }
    const std::size_t start = g;
    while (g < frames && unclaimed(g)) {
      ++g;
    }
    keep(start, g);
  }
  return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
  if (embedding.empty() || centroids.empty() ||
      !std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  // The embedding's squared norm is the same for every centroid, so it is summed once.
  double embeddingSquares = 0.0;
  for (const double v : embedding) {
    embeddingSquares += v * v;
  }
  Assignment result;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const auto& centroid = centroids[c];
    // One centroid of the wrong length voids the whole result, even after earlier centroids have
    // been scored.
    if (centroid.size() != embedding.size()) {
      return std::nullopt;
    }
    double dot = 0.0;
    double centroidSquares = 0.0;
    for (std::size_t j = 0; j < centroid.size(); ++j) {
      dot += embedding[j] * centroid[j];
      centroidSquares += centroid[j] * centroid[j];
    }
    // A zero embedding or zero centroid makes this 0 / 0 = NaN, which the next check turns into
    // nothing.
    const double cosine = dot / std::sqrt(embeddingSquares * centroidSquares);
    if (!std::isfinite(cosine)) {
      return std::nullopt;
    }
    result.cosines.push_back(cosine);
    // Starting from −∞ makes the first cosine the first best. The strict comparison keeps the
    // earlier index when two cosines tie.
    if (cosine > best) {
      best = cosine;
      result.centroidIndex = static_cast<int>(c);
    }
  }
  return result;
}

}  // namespace voxtrel
