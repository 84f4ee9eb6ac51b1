#pragma once
// What the offline diarizer manager hands back: the prepared value of the neural phase, which
// clustering may read any number of times, and the result of clustering. Plain values; times in
// seconds.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Extraction/TimedEmbedding.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationOutput.h"
#include "VoxtrelAudio/Diarizer/Offline/Utils/TimedSpeakerSegment.h"
#include "VoxtrelAudio/Shared/AudioSampleSource.h"

namespace voxtrel {

struct PreparedDiarization {
  // The recording that was read, kept for re-embedding while clustering.
  std::shared_ptr<const AudioSampleSource> audioSource;
  SegmentationOutput segmentation;
  // Each with its 128 PLDA features.
  std::vector<TimedEmbedding> timedEmbeddings;
  double audioLoadingSeconds = 0.0;
  double segmentationSeconds = 0.0;
  double embeddingExtractionSeconds = 0.0;
  // From the moment the models were ready until both workers ended.
  double prepareWallSeconds = 0.0;

  int embeddingCount() const { return static_cast<int>(timedEmbeddings.size()); }
  int segmentationChunkCount() const { return segmentation.numChunks; }
};

// One embedding with its cluster: "S" + (assignment + 1), so S-1 for none.
struct ChunkEmbedding {
  std::string speakerId;
  int chunkIndex = 0;
  int speakerIndex = 0;
  double startTimeSeconds = 0.0;
  double endTimeSeconds = 0.0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

struct PipelineTimings {
  double modelCompilationSeconds = 0.0;
  double audioLoadingSeconds = 0.0;
  double segmentationSeconds = 0.0;
  double embeddingExtractionSeconds = 0.0;
  double speakerClusteringSeconds = 0.0;
  double postProcessingSeconds = 0.0;
  double totalInferenceSeconds = 0.0;
  double totalProcessingSeconds = 0.0;
};

struct DiarizationResult {
  // Sorted by start.
  std::vector<TimedSpeakerSegment> segments;
  // Mean embedding per speaker label.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

}  // namespace voxtrel
