#pragma once
// Last stage of the offline pipeline: turns the per-window activity of the local speakers, the
// window × local-speaker cluster table and the speaker centroids into timed speaker segments on
// one global frame grid, then merges, filters and de-overlaps them. Times are in seconds.
// Immutable after construction; each call works on its own data.

#include <map>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationOutput.h"
#include "VoxtrelAudio/Diarizer/Offline/Utils/TimedSpeakerSegment.h"
#include "VoxtrelAudio/Diarizer/Offline/Utils/ZeroVoteReembedder.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class OfflineReconstruction {
 public:
  // The voting result per global frame g, which covers [g × d, (g + 1) × d).
  struct FrameVotes {
    double frameDuration = 0.0;
    // Per frame: number of speakers talking.
    std::vector<int> speakerCount;
    // Per frame and cluster slot: summed votes and votes averaged over the voting windows.
    std::vector<std::vector<double>> votes;
    std::vector<std::vector<double>> averagedVotes;
    // Per frame: the clusters talking, strongest vote first.
    std::vector<std::vector<int>> frameClusters;
  };

  explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

  // `hardClusters`: windows × local speakers of centroid indices, −2 for none.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder = {}) const;

  // Element-wise mean embedding of each speaker's segments.
  static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments);

  // The steps of buildSegments, in the order they run.
  FrameVotes vote(const SegmentationOutput& segmentation,
                  const std::vector<std::vector<int>>& hardClusters,
                  std::size_t clusterCount) const;
  void applyZeroVoteReembed(FrameVotes& votes, const std::vector<std::vector<double>>& centroids,
                            const SpanEmbedder& spanEmbedder) const;
  std::vector<TimedSpeakerSegment> sweep(const FrameVotes& votes,
                                         const std::vector<std::vector<double>>& centroids) const;
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                 double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(
      const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  OfflineDiarizerConfig config_;
  Logger logger_{"OfflineReconstruction"};
};

}  // namespace voxtrel
