#pragma once
// Runs the local speaker-segmentation network over a whole recording in overlapping analysis
// windows, predicted in batches of up to 32, and decodes each window's powerset class scores into
// log-probabilities and a 0/1 activity matrix of three local speakers. Each window goes to an
// optional handler as soon as it is decoded (in window order, on the calling thread), and the
// whole recording is returned at the end.
//
// Not thread-safe: one processor serves one run at a time (it keeps the batch input arrays).

#include <stop_token>
#include <vector>

#include "ModelRuntime/Model.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineArrayPool.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationChunk.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationOutput.h"
#include "VoxtrelAudio/Shared/AudioSampleSource.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class OfflineSegmentationProcessor {
 public:
  static constexpr int kMaxBatchSize = 32;
  static constexpr int kLocalSpeakers = 3;

  // Local speakers of each powerset class: [], [0], [1], [2], [0, 1], [0, 2], [1, 2], [0, 1, 2].
  static const std::vector<std::vector<int>>& powerset();

  // Throws OfflineDiarizationError (noSpeechDetected for an empty recording, processingFailed
  // for a missing or misshapen output), OfflineCancellationError when `stop` is requested before
  // or after a batch, and the runtime's prediction errors unchanged.
  SegmentationOutput process(const AudioSampleSource& audioSource,
                             modelruntime::Model& segmentationModel,
                             const OfflineDiarizerConfig& config,
                             const SegmentationChunkHandler& chunkHandler = {},
                             std::stop_token stop = {});

 private:
  Logger logger_{"OfflineSegmentation"};
  OfflineArrayPool pool_;
};

}  // namespace voxtrel
