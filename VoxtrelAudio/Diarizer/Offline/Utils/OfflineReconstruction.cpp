/*
 * Implements the voting and zero-vote re-embedding steps of the reconstruction, plus the entry
 * point that chains them with the sweep and clean-up. vote lays every frame of every window onto
 * one global grid by rounding its time. There it sums per-cluster votes and the weights of all
 * local speakers, then derives each frame's speaker count and its strongest clusters.
 * applyZeroVoteReembed then rewrites runs of frames that no window voted for, using a fresh
 * embedding of their span. buildSegments runs vote, the optional re-embed, sweep, mergeSegments
 * and sanitize in that order.
 */
#include "VoxtrelAudio/Diarizer/Offline/Utils/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"

namespace voxtrel {

namespace {

// Counts how many frames that at least one window reached have each speaker count, in ascending
// count order, e.g. "0:12, 1:900, 2:149". Frames with no hits are left out, so they do not inflate
// the zero bucket.
std::string histogramText(const std::vector<int>& speakerCount, const std::vector<double>& hits) {
  std::map<int, int> frames;
  for (std::size_t g = 0; g < speakerCount.size(); ++g) {
    if (hits[g] > 0.0) {
      ++frames[speakerCount[g]];
    }
  }
  std::string text;
  for (const auto& [count, number] : frames) {
    if (!text.empty()) {
      text += ", ";
    }
    text += std::to_string(count) + ":" + std::to_string(number);
  }
  return text;
}

// Log prefix with both times at two decimals and an en dash; start 0.5 and end 1.0 give "Zero-vote
// re-embed [0.50s–1.00s]: ".
std::string spanText(double start, double end) {
  return "Zero-vote re-embed [" + fixedText(start, 2) + "s\u2013" + fixedText(end, 2) + "s]: ";
}

}  // namespace

OfflineReconstruction::FrameVotes OfflineReconstruction::vote(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    std::size_t clusterCount) const {
  FrameVotes result;
  const double d = segmentation.frameDuration;
  result.frameDuration = d;
  // At least one cluster slot, so rows and the stable sort below still work when there are no
  // centroids.
  const std::size_t C = std::max<std::size_t>(1, clusterCount);
  // A window without a listed offset is placed at k window lengths, as if windows did not overlap.
  const auto offset = [&](std::size_t k) {
    return k < segmentation.chunkOffsets.size()
               ? segmentation.chunkOffsets[k]
               : config_.segmentation.windowDurationSeconds * static_cast<double>(k);
  };
  const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
  double extent = 0.0;
  for (std::size_t k = 0; k < chunks; ++k) {
    extent = std::max(extent, offset(k) + d * segmentation.numFrames);
  }
  // Grid length covers the end of the furthest window. With offsets up to 8 s and 589 frames of
  // 10/589 s, extent is 18 s and T = ⌈1060.2⌉ = 1061.
  const auto T = static_cast<std::size_t>(std::max(1.0, std::ceil(extent / d)));

  std::vector<double> weightSum(T, 0.0);
  std::vector<double> hits(T, 0.0);
  result.votes.assign(T, std::vector<double>(C, 0.0));
  // Per frame and cluster, how many windows gave a positive vote; this is the divisor for
  // averagedVotes.
  std::vector<std::vector<double>> voters(T, std::vector<double>(C, 0.0));
  std::vector<double> strongest(C);
  // Used for windows without a hardClusters row: every local speaker counts as unclustered, so it
  // adds to the speaker count but votes for no cluster.
  const std::vector<int> noClusters(static_cast<std::size_t>(std::max(0, segmentation.numSpeakers)),
                                    -2);
  for (std::size_t k = 0; k < chunks && k < segmentation.speakerWeights.size(); ++k) {
    const auto& matrix = segmentation.speakerWeights[k];
    const auto& U = k < hardClusters.size() ? hardClusters[k] : noClusters;
    for (std::size_t h = 0; h < matrix.size(); ++h) {
      const auto& w = matrix[h];
      // Snaps the window frame's absolute time to the nearest global frame. A NaN position goes to
      // frame 0 and anything past the grid to its last frame.
      const double position = std::round((offset(k) + d * static_cast<double>(h)) / d);
      const auto g = static_cast<std::size_t>(
          std::isnan(position) ? 0.0 : std::clamp(position, 0.0, static_cast<double>(T - 1)));
      // Per cluster, the largest weight among the local speakers mapped to it, so two local
      // speakers in one cluster give a single vote. Negative or out-of-range indices such as −2
      // are skipped.
      std::fill(strongest.begin(), strongest.end(), 0.0);
      for (std::size_t l = 0; l < U.size() && l < w.size(); ++l) {
        if (U[l] >= 0 && static_cast<std::size_t>(U[l]) < C) {
          double& best = strongest[static_cast<std::size_t>(U[l])];
          best = std::max(best, static_cast<double>(w[l]));
        }
      }
      // All local speakers count here, clustered or not, so the speaker count reflects everyone
      // talking.
      weightSum[g] += std::accumulate(w.begin(), w.end(), 0.0);
      hits[g] += 1.0;
      for (std::size_t c = 0; c < C; ++c) {
        if (strongest[c] > 0.0) {
          result.votes[g][c] += strongest[c];
          voters[g][c] += 1.0;
        }
      }
    }
  }

  // The count can never exceed the speakers a window models or the clusters available.
  const int countLimit = std::min(segmentation.numSpeakers, static_cast<int>(C));
  result.averagedVotes.assign(T, std::vector<double>(C, 0.0));
  result.speakerCount.assign(T, 0);
  result.frameClusters.assign(T, {});
  std::vector<int> slots(C);
  for (std::size_t g = 0; g < T; ++g) {
    for (std::size_t c = 0; c < C; ++c) {
      if (voters[g][c] > 0.0) {
        result.averagedVotes[g][c] = result.votes[g][c] / voters[g][c];
      }
    }
    if (hits[g] > 0.0) {
      // nearbyint under the default rounding mode rounds halves to even: 2.5 → 2, 1.5 → 2, 3.5 →
      // 4.
      const double mean = std::nearbyint(weightSum[g] / hits[g]);
      // The inner max keeps the upper bound at or above 0 when numSpeakers is negative.
      result.speakerCount[g] =
          static_cast<int>(std::clamp(mean, 0.0, std::max(0.0, 1.0 * countLimit)));
    }
    const int s = result.speakerCount[g];
    if (s > 0) {
      std::iota(slots.begin(), slots.end(), 0);
      const auto& row = result.votes[g];
      // Descending by summed votes. The stable sort keeps index order on ties, so a frame with a
      // count but no votes takes slots 0, 1, … in turn.
      std::stable_sort(slots.begin(), slots.end(), [&](int a, int b) {
        return row[static_cast<std::size_t>(a)] > row[static_cast<std::size_t>(b)];
      });
      result.frameClusters[g].assign(
          slots.begin(),
          slots.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(C), s));
    }
  }
  // The histogram is logged only when some window reached the grid.
  if (std::any_of(hits.begin(), hits.end(), [](double v) { return v > 0.0; })) {
    logger_.debug("Speaker-count histogram " + histogramText(result.speakerCount, hits));
  }
  return result;
}

void OfflineReconstruction::applyZeroVoteReembed(FrameVotes& votes,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
  const double d = votes.frameDuration;
  // Runs are frame ranges [start, end) that detectRuns picks from the counts and votes, at least
  // minDurationSeconds long.
  const auto runs = ZeroVoteReembedder::detectRuns(votes.speakerCount, votes.votes, d,
                                                   config_.zeroVoteReembed.minDurationSeconds);
  for (const auto& run : runs) {
    const double start = d * run.start;
    const double end = d * run.end;
    const std::optional<std::vector<float>> embedding = spanEmbedder(start, end);
    std::optional<ZeroVoteReembedder::Assignment> winner;
    if (embedding) {
      winner = ZeroVoteReembedder::assignment(
          std::vector<double>(embedding->begin(), embedding->end()), centroids);
    }
    // Either the embedder or the assignment failed. The run keeps the clusters the stable sort
    // gave it.
    if (!winner) {
      logger_.warning(spanText(start, end) + "embedding failed; keeping tie-break assignment");
      continue;
    }
    // Every frame of the run becomes exactly the winning cluster; speakerCount is left as voted.
    for (int g = run.start; g < run.end; ++g) {
      votes.frameClusters[static_cast<std::size_t>(g)] = {winner->centroidIndex};
    }
    std::string cosines;
    for (const double cosine : winner->cosines) {
      cosines += (cosines.empty() ? "" : ", ") + fixedText(cosine, 3);
    }
    // The S prefix and the index + 1 match the speaker ids the sweep gives.
    logger_.info(spanText(start, end) + "assigned S" + std::to_string(winner->centroidIndex + 1) +
                 " (cosines [" + cosines + "])");
  }
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
  // The negated comparison also rejects a NaN frame duration.
  if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 ||
      !(segmentation.frameDuration > 0.0)) {
    return {};
  }
  // The cluster slots are the centroid indices.
  FrameVotes votes = vote(segmentation, hardClusters, centroids.size());
  // Re-embedding needs centroids to compare with, the config switch, and a callable embedder.
  if (!centroids.empty() && config_.zeroVoteReembed.enabled && spanEmbedder) {
    applyZeroVoteReembed(votes, centroids, spanEmbedder);
  }
  // Segments of one speaker closer than the larger of the two settings are joined.
  const double gap =
      std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(sweep(votes, centroids), gap));
}

}  // namespace voxtrel
