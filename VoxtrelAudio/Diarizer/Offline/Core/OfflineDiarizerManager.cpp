/*
 * Runs offline speaker diarization in two stages on top of a lazily loaded set of models. prepare
 * runs segmentation and embedding extraction on two threads joined by a SegmentationChunkStream:
 * segmentation yields each window's speaker weights, and the embedding worker consumes them as
 * they arrive. cluster turns the timed embeddings into speaker labels: AHC gives a first
 * labelling, VBx refines it and applies any speaker-count limits, every embedding is assigned to a
 * centroid, and segments are rebuilt, optionally re-embedding short spans. The process overloads
 * chain the two stages, and the file overload also cleans up its disk-backed source. Model loading
 * retries once after deleting the cached repository.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/AHCClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/OfflineClusterAssignment.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PldaRhoNetwork.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/EmbeddingExport.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineProfiling.h"
#include "VoxtrelAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "VoxtrelAudio/Diarizer/Offline/Utils/OfflineReconstruction.h"
#include "VoxtrelAudio/Shared/AudioSourceFactory.h"

namespace voxtrel {

namespace {

using Clock = std::chrono::steady_clock;

// Builds a new PLDA transform on each call from the rho model and psi. The extractor and the
// clustering stage each get their own instance.
std::shared_ptr<PLDATransform> makePldaTransform(const OfflineDiarizerModels& models) {
  return std::make_shared<PLDATransform>(pldaRhoNetwork(models.pldaRhoModel), models.pldaPsi);
}

// Each call creates a new extractor, so prewarm, the embedding worker and the span embedder never
// share one.
std::shared_ptr<OfflineEmbeddingExtractor> makeExtractor(const OfflineDiarizerModels& models,
                                                         const OfflineDiarizerConfig& config) {
  return std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel,
                                                     makePldaTransform(models), config);
}

// The outcome of the two preparation workers: their results and the first error of either.
struct WorkerResults {
  // Guards every field below, because both worker threads write their results and errors here.
  std::mutex mutex;
  std::optional<SegmentationOutput> segmentation;
  double segmentationSeconds = 0.0;
  std::optional<std::vector<TimedEmbedding>> embeddings;
  double embeddingSeconds = 0.0;
  std::exception_ptr firstError;

  // Only the first error is kept, and it is the one prepare rethrows; later errors, such as one
  // caused by the stop request, are dropped.
  void fail(std::exception_ptr error) {
    std::scoped_lock lock(mutex);
    if (!firstError) {
      firstError = std::move(error);
    }
  }
};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config,
                                               std::shared_ptr<ModelHub> hub)
    : config_(std::move(config)), hub_(std::move(hub)) {}

// With no hub given to the constructor, one is built here from the process environment on first
// use, and later calls reuse it.
ModelHub& OfflineDiarizerManager::hub() {
  if (!hub_) {
    const auto environment = DownloadEnvironment::fromProcess();
    ModelHubSettings settings{
        ModelRegistry::make(std::nullopt, environment), environment, {}, sleepSeconds};
    hub_ = std::make_shared<ModelHub>(std::move(settings));
  }
  return *hub_;
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Deletes the diarizer repository folder. The error_code overload makes a failed delete only log a
// warning instead of throwing.
void OfflineDiarizerManager::removeCachedRepository(
    const std::optional<std::filesystem::path>& directory, const std::string& warning) {
  const auto folder = hub().repositoryFolder(Repo::diarizer, directory);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) {
    logger_.warning(warning + error.message());
  }
}

void OfflineDiarizerManager::loadAndPrewarm(const std::optional<std::filesystem::path>& directory,
                                            std::optional<ComputeUnits> computeUnits) {
  initialize(OfflineDiarizerModels::load(hub(), directory, computeUnits));
  prewarm();
}

// If models are loaded and no redownload is forced, this returns at once. A forced reload purges
// the cache first. A failed load is retried once after a second purge, and if that retry also
// fails its exception is rethrown.
void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           std::optional<ComputeUnits> computeUnits,
                                           bool forceRedownload) {
  if (models_ && !forceRedownload) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  if (forceRedownload) {
    removeCachedRepository(directory, "Failed to purge diarizer cache during forced reload: ");
  }
  // Used only in log text.
  const std::string root = directory.value_or(hub().defaultModelsDirectory()).string();
  try {
    loadAndPrewarm(directory, computeUnits);
    logger_.info("Offline diarizer models loaded from " + root);
    return;
  } catch (const std::exception& error) {
    logger_.warning("Initial offline diarizer model load failed: " + std::string(error.what()));
  }
  logger_.info("Attempting fallback download and compilation");
  const auto start = Clock::now();
  // Deleting the repository means the second load cannot read the same cached files that made the
  // first load fail.
  removeCachedRepository(directory, "Failed to remove cached diarizer repo before fallback: ");
  try {
    loadAndPrewarm(directory, computeUnits);
  } catch (const std::exception& error) {
    logger_.error("Fallback offline diarizer model load failed: " + std::string(error.what()));
    throw;
  }
  logger_.info("Fallback download + compile completed in " + fixedText(secondsSince(start), 2) +
               "s at " + root);
}

// Runs each model once on placeholder input and only logs failures. samplesPerWindow is called
// outside the try blocks, so an unrepresentable window still throws.
void OfflineDiarizerManager::prewarm() {
  const std::int64_t window = config_.samplesPerWindow();
  auto start = Clock::now();
  try {
    // prewarm is only reached right after initialize, so models_ is set here.
    models_->segmentationModel->predict(
        {{"audio", modelruntime::MultiArray({1, 1, window}, modelruntime::ElementType::Float32)}});
    logger_.debug("Segmentation model prewarmed in " + fixedText(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Segmentation prewarm skipped: " + std::string(error.what()));
  }
  start = Clock::now();
  try {
    // One chunk with one frame and one speaker of weight 1, so the extractor embeds a single
    // region covering the window.
    SegmentationOutput oneWindow;
    oneWindow.logProbs = {{{0.0f}}};
    oneWindow.speakerWeights = {{{1.0f}}};
    oneWindow.numChunks = 1;
    oneWindow.numFrames = 1;
    oneWindow.numSpeakers = 1;
    oneWindow.chunkOffsets = {0.0};
    // The frame duration is kept positive even if the window duration is zero or negative.
    oneWindow.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // Silent input one window long: 10 × 16000 = 160000 samples with the presets.
    const auto samples = static_cast<std::size_t>(config_.segmentation.windowDurationSeconds *
                                                  config_.segmentation.sampleRate);
    makeExtractor(*models_, config_)
        ->extractEmbeddings(std::vector<float>(samples, 0.0f), oneWindow);
    logger_.debug("Embedding stack prewarmed in " + fixedText(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Embedding prewarm skipped: " + std::string(error.what()));
  }
}

PreparedDiarization OfflineDiarizerManager::prepare(
    std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
    const PreparationProgress& progressCallback, std::stop_token stop) {
  // Validation comes first, so a bad configuration throws before any model is loaded.
  config_.validate();
  if (!models_) {
    prepareModels();
  }
  const auto wallStart = Clock::now();
  const std::int64_t step = config_.samplesPerStep();
  // Ceiling of samples over hop, with at least 1, used only as the progress total. For example,
  // 100000 samples with a 32000 hop gives (100000 + 31999) / 32000 = 4, and empty audio gives 1.
  const int expected =
      static_cast<int>(std::max<std::int64_t>(1, (audioSource->sampleCount() + step - 1) / step));

  SegmentationChunkStream stream;
  WorkerResults results;
  std::stop_source workersStop;
  // The caller's stop is forwarded into the workers' own stop source, which a failing worker can
  // also trigger.
  const std::stop_callback forwardStop(stop, [&workersStop] { workersStop.request_stop(); });
  // Records the error, asks the other worker to stop, and ends the stream with the error so
  // neither side keeps waiting on chunks.
  const auto failWorker = [&](std::exception_ptr error) {
    results.fail(error);
    workersStop.request_stop();
    stream.finish(error);
  };
  {
    const std::jthread segmentationWorker([&] {
      const auto start = Clock::now();
      try {
        OfflineSegmentationProcessor processor;
        auto output = processor.process(
            *audioSource, *models_->segmentationModel, config_,
            [&](const SegmentationChunk& chunk) {
              if (progressCallback) {
                // Reports a 1-based count of windows done against the estimated total.
                progressCallback(chunk.chunkIndex + 1, expected);
              }
              // The embedding stage reads only the speaker weights; leaving the
              // log-probabilities out keeps a backlog of windows small.
              return stream.yield({chunk.chunkIndex,
                                   chunk.chunkOffsetSeconds,
                                   chunk.frameDuration,
                                   {},
                                   chunk.speakerWeights})
                         ? SegmentationChunkContinuation::proceed
                         : SegmentationChunkContinuation::stop;
            },
            workersStop.get_token());
        // Ends the stream only after every window has been yielded, so the embedding worker can
        // see that input is complete.
        stream.finish();
        // The lock is needed because the embedding worker may be writing its results at the same
        // moment.
        std::scoped_lock lock(results.mutex);
        results.segmentation = std::move(output);
        results.segmentationSeconds = secondsSince(start);
      } catch (...) {
        failWorker(std::current_exception());
      }
    });
    // Consumes windows from the stream while segmentation is still running, using its own
    // extractor.
    const std::jthread embeddingWorker([&] {
      const auto start = Clock::now();
      try {
        auto embeddings = makeExtractor(*models_, config_)
                              ->extractEmbeddings(*audioSource, stream, workersStop.get_token());
        std::scoped_lock lock(results.mutex);
        results.embeddings = std::move(embeddings);
        results.embeddingSeconds = secondsSince(start);
      } catch (...) {
        failWorker(std::current_exception());
      }
    });
  }
  // No lock is needed here, because both threads have been joined.
  if (results.firstError) {
    std::rethrow_exception(results.firstError);
  }
  // Covers both workers ending without a result and without a recorded error.
  if (!results.segmentation || !results.embeddings) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "Offline preparation workers ended without complete results");
  }
  logger_.debug("Segmentation completed in " + shortestText(results.segmentationSeconds) +
                "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(results.embeddings->size()) +
                " vectors in " + shortestText(results.embeddingSeconds) + "s (async)");

  PreparedDiarization prepared;
  // prepared keeps the audio source so cluster can re-embed spans from it later.
  prepared.audioSource = std::move(audioSource);
  prepared.segmentation = std::move(*results.segmentation);
  prepared.timedEmbeddings = std::move(*results.embeddings);
  prepared.audioLoadingSeconds = audioLoadingSeconds;
  prepared.segmentationSeconds = results.segmentationSeconds;
  prepared.embeddingExtractionSeconds = results.embeddingSeconds;
  prepared.prepareWallSeconds = secondsSince(wallStart);
  return prepared;
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const PreparationProgress& progressCallback) {
  // In-memory samples have no loading time and use the default stop token.
  return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) {
  if (!models_) {
    throwOfflineError(OfflineDiarizationErrorCase::modelNotLoaded, "offline-diarizer");
  }
  const auto totalStart = Clock::now();
  const auto& timed = prepared.timedEmbeddings;
  // With no embeddings at all, nothing can be clustered, so this reports no speech.
  if (timed.empty()) {
    throw OfflineDiarizationError(OfflineDiarizationErrorCase::noSpeechDetected);
  }
  const auto plda = makePldaTransform(*models_);
  EmbeddingVectors embeddingFeatures;
  EmbeddingVectors pldaFeatures;
  std::vector<int> chunkIndices;
  // Three parallel arrays indexed by embedding position. The training indices below refer into
  // them.
  for (const auto& e : timed) {
    embeddingFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
    pldaFeatures.push_back(e.rho128);
    chunkIndices.push_back(e.chunkIndex);
  }

  const auto clusteringStart = Clock::now();
  const std::vector<int> training = selectTrainingEmbeddings(timed);
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                std::to_string(timed.size()) + " embeddings (NaN filtered)");
  EmbeddingVectors trainingEmbeddings;
  EmbeddingVectors trainingPlda;
  for (const int index : training) {
    trainingEmbeddings.push_back(embeddingFeatures[static_cast<std::size_t>(index)]);
    trainingPlda.push_back(pldaFeatures[static_cast<std::size_t>(index)]);
  }
  std::vector<int> labels;
  // AHC needs at least two embeddings; a single one gets label 0, and none leaves labels empty so
  // VBx is skipped.
  if (trainingEmbeddings.size() >= 2) {
    labels = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    labels = {0};
  }
  VBxOutput vbxOutput;
  const auto& clustering = config_.clustering;
  if (!trainingPlda.empty() && !labels.empty()) {
    std::optional<SpeakerCountConstraints> limits;
    // Limits are resolved only when some count is set, against the number of training embeddings.
    if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
      limits = SpeakerCountConstraints::resolve(static_cast<int>(trainingEmbeddings.size()),
                                                clustering.numSpeakers, clustering.minSpeakers,
                                                clustering.maxSpeakers);
    }
    const VBxClustering vbx(config_, *plda);
    // VBx refines the AHC labels on the PLDA features, then the count limits are applied using the
    // raw embeddings.
    vbxOutput = vbx.applyConstraints(vbx.refine(trainingPlda, labels), trainingEmbeddings, limits);
  } else {
    // Without VBx, the AHC labels become the hard clusters and the count is the highest label plus
    // one. For example, labels {0} give 1, and empty labels give 0.
    vbxOutput.hardClusters = {labels};
    vbxOutput.numClusters =
        labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  }
  const EmbeddingVectors centroids =
      resolveCentroids(embeddingFeatures, trainingEmbeddings, vbxOutput, labels);
  // Every embedding is assigned to a centroid, including those left out of training. wasAdjusted
  // tells the assignment whether the count limits changed the clusters.
  const std::vector<int> assignments =
      assignAllEmbeddings(embeddingFeatures, chunkIndices, centroids,
                          clustering.constrainedAssignment, vbxOutput.wasAdjusted);
  const auto table = buildChunkAssignments(prepared.segmentation, timed, assignments,
                                           static_cast<int>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  logger_.debug(assignments.empty()
                    ? "Clustering completed in " + shortestText(clusteringSeconds) +
                          "s with no assignments"
                    : "Clustering completed in " + shortestText(clusteringSeconds) + "s with " +
                          std::to_string(centroids.size()) +
                          " centroids (assignment histogram: " + histogramText(assignments) + ")");

  SpanEmbedder spanEmbedder;
  // Span re-embedding is wired in only when it is enabled and there are centroids. The lambda
  // captures its own extractor and the shared audio source, and any exception becomes nullopt, so
  // one failed span does not abort reconstruction.
  if (config_.zeroVoteReembed.enabled && !centroids.empty()) {
    const auto extractor = makeExtractor(*models_, config_);
    spanEmbedder = [extractor, source = prepared.audioSource](
                       double start, double end) -> std::optional<std::vector<float>> {
      try {
        return extractor->embedSpan(*source, start, end);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  const OfflineReconstruction reconstruction(config_);
  DiarizationResult result;
  result.segments =
      reconstruction.buildSegments(prepared.segmentation, table, centroids, spanEmbedder);
  result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);

  // Exported only when a path is set, pairing each timed embedding with its assignment.
  if (const auto& path = config_.exportOptions.embeddingsPath) {
    writeEmbeddingExport(*path, timed, assignments);
    logger_.info("Exported " + std::to_string(timed.size()) + " embeddings to " + *path);
  }
  if (config_.exposeChunkEmbeddings) {
    result.chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
  }

  PipelineTimings timings;
  timings.modelCompilationSeconds = models_->compilationDuration;
  timings.audioLoadingSeconds = prepared.audioLoadingSeconds;
  timings.segmentationSeconds = prepared.segmentationSeconds;
  timings.embeddingExtractionSeconds = prepared.embeddingExtractionSeconds;
  timings.speakerClusteringSeconds = clusteringSeconds;
  // The remainder after subtracting the measured stages from the wall time, clamped at 0 because
  // segmentation and embedding overlapped. For example, wall 10 + cluster 3 − segmentation 8 −
  // embedding 9 − clustering 2 = −6, which is reported as 0.
  timings.postProcessingSeconds = std::max(
      0.0, prepared.prepareWallSeconds + secondsSince(totalStart) - prepared.segmentationSeconds -
               prepared.embeddingExtractionSeconds - clusteringSeconds);
  // Sums the stage durations even though two of them ran at the same time.
  timings.totalInferenceSeconds =
      clusteringSeconds + prepared.segmentationSeconds + prepared.embeddingExtractionSeconds;
  timings.totalProcessingSeconds =
      timings.postProcessingSeconds + clusteringSeconds + prepared.embeddingExtractionSeconds +
      prepared.segmentationSeconds + timings.modelCompilationSeconds + timings.audioLoadingSeconds;
  result.timings = timings;
  return result;
}

DiarizationResult OfflineDiarizerManager::process(
    std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
    const PreparationProgress& progressCallback) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const PreparationProgress& progressCallback) {
  return cluster(prepare(std::move(audio), progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file,
                                                  const PreparationProgress& progressCallback) {
  // Converts the file into a disk-backed source at the configured sample rate.
  auto converted = AudioSourceFactory().makeDiskBackedSource(file, config_.segmentation.sampleRate);
  std::shared_ptr<DiskBackedAudioSampleSource> source = std::move(converted.source);
  // cleanup runs on both success and failure, and the failure is then rethrown.
  try {
    auto result = process(source, converted.loadDuration, progressCallback);
    source->cleanup();
    return result;
  } catch (...) {
    source->cleanup();
    throw;
  }
}

}  // namespace voxtrel
