// The sweep of voted frames into segments and the clean-up that follows it: merging of close
// segments of one speaker, minimum durations, overlap removal, and the speaker database.
#include <algorithm>
#include <map>

#include "VoxtrelAudio/Diarizer/Offline/Utils/OfflineReconstruction.h"

namespace voxtrel {

namespace {

// An open segment of one cluster during the sweep.
struct Accumulator {
  // Time of the first frame of the run.
  double start = 0.0;
  // End of the last frame so far, i.e. its start plus d.
  double end = 0.0;
  // Sum of the cluster's averaged votes over the run's frames; divided by frameCount for the
  // quality.
  double scoreSum = 0.0;
  int frameCount = 0;
};

// Keeps qualities in [0, 1] as they are narrowed to float.
float unitClamped(double value) {
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// Cluster c becomes speaker "S(c + 1)", so cluster 0 is S1. A cluster without a centroid gets a
// zero vector as long as the first centroid, and no centroids give an empty embedding. Quality is
// the mean averaged vote, e.g. votes 1,1,1,1,1,0,0,0,0,0 give 0.5.
TimedSpeakerSegment segmentOf(int cluster, const Accumulator& open, double end,
                              const std::vector<std::vector<double>>& centroids) {
  TimedSpeakerSegment segment;
  segment.id = TimedSpeakerSegment::newId();
  segment.speakerId = "S" + std::to_string(cluster + 1);
  if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
    const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
    segment.embedding.assign(centroid.begin(), centroid.end());
  } else if (!centroids.empty()) {
    segment.embedding.assign(centroids.front().size(), 0.0f);
  }
  segment.startTimeSeconds = static_cast<float>(open.start);
  segment.endTimeSeconds = static_cast<float>(end);
  segment.qualityScore = open.frameCount > 0 ? unitClamped(open.scoreSum / open.frameCount) : 0.0f;
  return segment;
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  // Stable, so segments with equal starts keep their previous order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds < b.startTimeSeconds;
                   });
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::sweep(
    const FrameVotes& votes, const std::vector<std::vector<double>>& centroids) const {
  const double d = votes.frameDuration;
  std::vector<TimedSpeakerSegment> segments;
  std::map<int, Accumulator> open;
  // Frame L starts at N = d × L. Clusters no longer active close at N, and active ones open or
  // extend to N + d.
  for (std::size_t L = 0; L < votes.frameClusters.size(); ++L) {
    const double N = d * static_cast<double>(L);
    const auto& active = votes.frameClusters[L];
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(active.begin(), active.end(), it->first) != active.end()) {
        ++it;
        continue;
      }
      // Skips zero-length closures.
      if (it->second.start < N) {
        segments.push_back(segmentOf(it->first, it->second, N, centroids));
      }
      it = open.erase(it);
    }
    const auto& row = votes.averagedVotes[L];
    for (const int cluster : active) {
      const double score =
          cluster >= 0 && static_cast<std::size_t>(cluster) < row.size() ? row[cluster] : 0.0;
      const auto found = open.find(cluster);
      if (found == open.end()) {
        open.emplace(cluster, Accumulator{N, N + d, score, 1});
      } else {
        found->second.end = N + d;
        found->second.scoreSum += score;
        found->second.frameCount += 1;
      }
    }
  }
  // Clusters still open after the last frame end where their last frame ends. The output is
  // ordered by closing time, then cluster, not by start; mergeSegments sorts it.
  for (const auto& [cluster, accumulator] : open) {
    if (accumulator.start < accumulator.end) {
      segments.push_back(segmentOf(cluster, accumulator, accumulator.end, centroids));
    }
  }
  return segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(
    std::vector<TimedSpeakerSegment> segments, double gapThreshold) const {
  if (segments.empty()) {
    return {};
  }
  // Only neighbours in start order are compared, so another speaker's segment in between prevents
  // a merge.
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds) - current.endTimeSeconds;
    // A negative gap (overlap) of the same speaker merges as well.
    if (next.speakerId != current.speakerId || gap > gapThreshold) {
      merged.push_back(std::move(current));
      current = next;
      continue;
    }
    const double currentDuration =
        static_cast<double>(current.endTimeSeconds) - current.startTimeSeconds;
    const double nextDuration = static_cast<double>(next.endTimeSeconds) - next.startTimeSeconds;
    const double total = currentDuration + nextDuration;
    // Duration-weighted mean. For 0–0.8 s at 1.0 and 1.1–2.0 s at 0.5 it is (0.8 + 0.45) ÷ 1.7 ≈
    // 0.74; zero total duration falls back to the plain mean.
    const double quality =
        total > 0.0
            ? (currentDuration * current.qualityScore + nextDuration * next.qualityScore) / total
            : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2.0;
    current.id = TimedSpeakerSegment::newId();
    // The max keeps the longer end when next lies inside current; current keeps its own embedding.
    current.endTimeSeconds = std::max(current.endTimeSeconds, next.endTimeSeconds);
    current.qualityScore = unitClamped(quality);
  }
  merged.push_back(std::move(current));
  return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(
    std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  // A segment must meet both the embedding and the segmentation minimum durations.
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& segment : segments) {
    if (segment.durationSeconds() >= minimum) {
      kept.push_back(std::move(segment));
    }
  }
  // excludeOverlaps relies on the start order set above.
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const auto& segment : segments) {
    // Each segment starts no earlier than the last kept end. Kept ends therefore strictly
    // increase, so comparing with the last kept segment is enough.
    const float start = kept.empty()
                            ? segment.startTimeSeconds
                            : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
    const float end = segment.endTimeSeconds;
    // Drops segments swallowed by earlier ones or trimmed below the minimum duration.
    if (end <= start || end - start < minimum) {
      continue;
    }
    const float span = end - segment.startTimeSeconds;
    // Quality shrinks with the share left. Trimming 1.5–3.0 s to start at 2.0 s gives factor
    // 1.0/1.5 and turns 0.8 into about 0.53.
    const float factor = span <= 0.0f ? 1.0f : (end - start) / span;
    TimedSpeakerSegment trimmed = segment;
    trimmed.id = TimedSpeakerSegment::newId();
    trimmed.startTimeSeconds = start;
    trimmed.qualityScore = std::clamp(segment.qualityScore * factor, 0.0f, 1.0f);
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
  std::map<std::string, std::pair<std::vector<float>, int>> sums;
  for (const auto& segment : segments) {
    // The first segment of a speaker fixes the embedding length; longer later embeddings are cut
    // and shorter ones add to the leading entries only.
    auto& [sum, count] = sums[segment.speakerId];
    if (count == 0) {
      sum.assign(segment.embedding.size(), 0.0f);
    }
    for (std::size_t i = 0; i < sum.size() && i < segment.embedding.size(); ++i) {
      sum[i] += segment.embedding[i];
    }
    // Every segment counts once whatever its duration or embedding length.
    ++count;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [speakerId, entry] : sums) {
    auto& [sum, count] = entry;
    // Unweighted mean over the speaker's segments; count is at least 1 for every entry.
    const float scale = 1.0f / static_cast<float>(count);
    for (float& value : sum) {
      value *= scale;
    }
    database.emplace(speakerId, std::move(sum));
  }
  return database;
}

}  // namespace voxtrel
