#pragma once
// Turns each analysis window of the segmentation and each local speaker active in it into one
// speaker embedding: filterbank features of the window (batches of windows through the
// filterbank network), a per-frame mask of the speaker (overlap removed, resampled to the
// embedding network's frame count), the embedding network, and PLDA features in batches of up
// to 32. Windows are read from the segmentation stream as they arrive.
//
// Not thread-safe: an extractor belongs to one worker (it keeps its input arrays, queues and
// counters). The models may be shared; the runtime serialises their predictions.

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineArrayPool.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Offline/Extraction/TimedEmbedding.h"
#include "VoxtrelAudio/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationChunkStream.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationOutput.h"
#include "VoxtrelAudio/Shared/AudioSampleSource.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class OfflineEmbeddingExtractor {
 public:
  // Reads the input shapes from the models. Throws OfflineDiarizationError (processingFailed,
  // with the logged message) when a model lacks "audio", "fbank_features", "weights" or
  // "embedding".
  OfflineEmbeddingExtractor(CompiledModel fbankModel, CompiledModel embeddingModel,
                            std::shared_ptr<PLDATransform> pldaTransform,
                            OfflineDiarizerConfig config);

  // Every embedding of the windows the stream delivers, in order, with PLDA features. Throws the
  // stream's error, OfflineCancellationError (checked before each window), OfflineDiarizationError
  // and the runtime's errors; nothing is returned then.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                SegmentationChunkStream& segmentationStream,
                                                std::stop_token stop = {});
  // The same over samples in memory and a finished segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {});

  // One embedding (no PLDA) of the audio between two times, at most one window long, the mask
  // covering the span's share of the window from its start.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                               double endSeconds);

  std::int64_t audioSampleCount() const { return audioSampleCount_; }
  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  int modelBatchLimit() const { return modelBatchLimit_; }
  const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }

 private:
  // A window waiting for its filterbank batch.
  struct OfflineChunkBatchInfo {
    int chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    std::vector<std::vector<float>> speakerWeights;
  };
  struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
  };
  struct Counters {
    std::int64_t usedMasks = 0;
    std::int64_t activeFrames = 0;
    std::int64_t fallbackMasks = 0;
    std::int64_t emptyMasks = 0;
    std::int64_t skippedEmbeddings = 0;
    std::int64_t windows = 0;
    std::int64_t fbankBatches = 0;
    std::int64_t pldaBatches = 0;
    double fbankSeconds = 0.0;
    double maskSeconds = 0.0;
    double resampleSeconds = 0.0;
    double embeddingSeconds = 0.0;
    double pldaSeconds = 0.0;
  };
  // One extraction run's state.
  struct Run {
    std::vector<OfflineChunkBatchInfo> queued;
    std::vector<TimedEmbedding> pending;
    std::vector<TimedEmbedding> finished;
    std::map<int, CachedSpeakerEmbedding> skipCache;
    Counters counters;
  };

  void warmUp();
  modelruntime::MultiArray& audioArray(std::size_t slot);
  void processBatch(Run& run, std::stop_token stop);
  void embedWindow(Run& run, const OfflineChunkBatchInfo& window,
                   const modelruntime::MultiArray& features, std::stop_token stop);
  std::vector<float> runEmbedding(const modelruntime::MultiArray& features,
                                  const std::vector<float>& mask);
  void flushPending(Run& run, std::stop_token stop);
  const WeightInterpolation::InterpolationCoefficients& coefficients(int inputLength);
  void logSummary(const Counters& counters, std::size_t embeddings) const;

  CompiledModel fbankModel_;
  CompiledModel embeddingModel_;
  std::shared_ptr<PLDATransform> pldaTransform_;
  OfflineDiarizerConfig config_;
  Logger logger_{"OfflineEmbedding"};
  OfflineArrayPool memoryOptimizer_;
  std::vector<std::int64_t> fbankInputShape_;
  std::vector<std::int64_t> weightInputShape_;
  std::int64_t audioSampleCount_ = 1;
  std::int64_t weightFrameCount_ = 1;
  int modelBatchLimit_ = 1;
  std::map<int, WeightInterpolation::InterpolationCoefficients> interpolation_;
};

}  // namespace voxtrel
