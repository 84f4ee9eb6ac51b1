/*
 * Streams audio through an LS-EEND model and hands its per-frame speaker probabilities to a
 * timeline. Audio goes to the feature provider (`session_`). Each full chunk the provider emits
 * goes through `runChunks` to the model, and `addRows` passes the joined rows to `timeline_`. A
 * session starts in `startSession` and ends in `finalizeSession`, which flushes the provider's
 * remainder and freezes everything until the next reset. `lock_` guards all of this state, but
 * `processComplete` lets it go between pieces so that readers and the progress callback can run.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <algorithm>
#include <cmath>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"
#include "VoxtrelAudio/Shared/AudioConverter.h"

namespace voxtrel {

namespace {

// Throws for a null model, so the constructor fails before any timeline is built from missing
// metadata.
const LSEENDMetadata& metadataOf(const std::shared_ptr<LSEENDModel>& model) {
  if (!model) {
    throw LSEENDError::notInitialized();
  }
  return model->metadata();
}

// Any given thresholds and padding are kept, but the slot count and frame duration are always
// overwritten with the model's, so the first `initialize` check cannot fail from the constructor.
DiarizerTimelineConfig timelineConfigFor(const LSEENDMetadata& metadata,
                                         std::optional<DiarizerTimelineConfig> given) {
  DiarizerTimelineConfig config = given.value_or(DiarizerTimelineConfig::defaultConfig());
  config.numSpeakers = metadata.maxSpeakers;
  config.frameDurationSeconds = metadata.frameDurationSeconds;
  return config;
}

}  // namespace

// `timelineConfig_` is copied from `timeline_.config()`, which works because `timeline_` is
// declared before it and is therefore built first.
LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timeline_(timelineConfigFor(metadataOf(model), std::move(timelineConfig))),
      timelineConfig_(timeline_.config()) {
  initialize(std::move(model));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  // Metadata is read before locking, so a null model throws without touching the current engine
  // state.
  const LSEENDMetadata& metadata = metadataOf(model);
  std::scoped_lock lock(lock_);
  // The timeline is never rebuilt, so a model whose sizes differ is refused and the old model and
  // session stay in use. Frame durations are compared exactly.
  if (metadata.maxSpeakers != timelineConfig_.numSpeakers ||
      metadata.frameDurationSeconds != timelineConfig_.frameDurationSeconds) {
    throw LSEENDError::initializationFailed(
        "LS-EEND model with " + std::to_string(metadata.maxSpeakers) + " speakers and " +
        std::to_string(metadata.frameDurationSeconds) + " s frames does not fit the timeline of " +
        std::to_string(timelineConfig_.numSpeakers) + " speakers and " +
        std::to_string(timelineConfig_.frameDurationSeconds) + " s frames");
  }
  session_ = std::make_unique<LSEENDFeatureProvider>(metadata);
  model_ = std::move(model);
  targetSampleRate_ = metadata.sampleRate;
  modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
  numSpeakers_ = metadata.maxSpeakers;
  isAvailable_ = true;
  // Resets the timeline and the new provider and clears `finalized_`, so a re-initialized engine
  // starts an empty, open session.
  startSession(false);
  logger_.info("LS-EEND ready: " + std::to_string(metadata.maxSpeakers) + " speakers, " +
               std::to_string(metadata.chunkSize) + " frames per chunk at " +
               std::to_string(metadata.sampleRate) + " Hz");
}

void LSEENDDiarizer::initialize(ModelHub& hub, ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                ComputeUnits computeUnits, const ProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(hub, variant, stepSize, cacheDirectory, computeUnits,
                                              progressHandler));
}

bool LSEENDDiarizer::isAvailable() const {
  std::scoped_lock lock(lock_);
  return isAvailable_;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const {
  std::scoped_lock lock(lock_);
  return timeline_.numFinalizedFrames();
}

std::optional<int> LSEENDDiarizer::targetSampleRate() const {
  std::scoped_lock lock(lock_);
  return targetSampleRate_;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::scoped_lock lock(lock_);
  return modelFrameHz_;
}

std::optional<int> LSEENDDiarizer::numSpeakers() const {
  std::scoped_lock lock(lock_);
  return numSpeakers_;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate) {
  // Empty audio returns before `requireModel`, so it is accepted even with no model loaded.
  if (samples.empty()) {
    return;
  }
  std::scoped_lock lock(lock_);
  requireModel();
  // Once the session is finalized, new audio is dropped without error until `reset` or
  // `processComplete` starts a new session.
  if (!finalized_) {
    session_->addAudio(samples, sourceSampleRate);
  }
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::scoped_lock lock(lock_);
  requireModel();
  if (finalized_) {
    return std::nullopt;
  }
  int chunks = 0;
  return addRows(runChunks(chunks));
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion,
                                                  const ProgressCallback& progressCallback) {
  // Source samples per piece. For example, a chunk of 800 samples at a model rate of 8000 Hz, with
  // 16000 Hz input, gives ceil(800 × 16000 / 8000) = 1600. The floor of 1 keeps the loop moving at
  // very low rates.
  std::size_t slice = 0;
  {
    std::scoped_lock lock(lock_);
    requireModel();
    // Any audio or frames from an earlier streaming session are discarded here, so the result
    // depends only on `samples`.
    startSession(keepingEnrolledSpeakers.value_or(false));
    const LSEENDMetadata& metadata = model_->metadata();
    const double rate = sourceSampleRate.value_or(metadata.sampleRate);
    slice = static_cast<std::size_t>(
        std::max(1.0, std::ceil(metadata.chunkSamples() * rate / metadata.sampleRate)));
  }
  // One chunk's worth at a time, so that progress is reported between chunks, without the lock.
  int chunksDone = 0;
  for (std::size_t offset = 0; offset < samples.size(); offset += slice) {
    const auto piece = samples.subspan(offset, std::min(slice, samples.size() - offset));
    {
      std::scoped_lock lock(lock_);
      requireModel();
      session_->addAudio(piece, sourceSampleRate);
      int chunks = 0;
      addRows(runChunks(chunks));
      chunksDone += chunks;
    }
    // The callback runs after the lock is released, so it can query the engine without deadlock.
    // The chunk count is cumulative.
    if (progressCallback) {
      progressCallback(static_cast<int>(offset + piece.size()), static_cast<int>(samples.size()),
                       chunksDone);
    }
  }
  if (finalizeOnCompletion) {
    // Called outside any lock block, because `finalizeSession` takes `lock_` itself and the mutex
    // is not recursive.
    finalizeSession();
  }
  return timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion,
                                                  const ProgressCallback& progressCallback) {
  // Resamples the file to the model's rate, then passes no source rate, so the samples are taken
  // as already at the model's rate.
  const std::optional<int> rate = targetSampleRate();
  if (!rate) {
    throw LSEENDError::notInitialized();
  }
  const auto samples = AudioConverter::withSampleRate(*rate).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                         progressCallback);
}

void LSEENDDiarizer::reset() {
  std::scoped_lock lock(lock_);
  startSession(false);
}

void LSEENDDiarizer::cleanup() {
  std::scoped_lock lock(lock_);
  // Clears the timeline while the provider still exists. The timeline object survives, so
  // references to it held by callers stay valid after `initialize`.
  startSession(false);
  model_.reset();
  session_.reset();
  isAvailable_ = false;
  targetSampleRate_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float>,
                                                               std::optional<double>,
                                                               const std::string&, bool) {
  throw LSEENDError::inferenceFailed("enrollSpeaker is not supported by LSEENDDiarizer");
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  std::scoped_lock lock(lock_);
  requireModel();
  if (finalized_) {
    return std::nullopt;
  }
  // Flushes the provider so that a partial last chunk can still be emitted and predicted before
  // the timeline is frozen.
  session_->flush();
  int chunks = 0;
  auto update = addRows(runChunks(chunks));
  timeline_.finalize();
  finalized_ = true;
  return update;
}

void LSEENDDiarizer::requireModel() const {
  if (!model_ || !session_) {
    throw LSEENDError::notInitialized();
  }
}

void LSEENDDiarizer::startSession(bool keepingSpeakers) {
  // A session can be started after `cleanup`, when there is no provider; only the counters and the
  // timeline are then reset.
  if (session_) {
    session_->reset();
  }
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_.reset(keepingSpeakers);
}

std::vector<float> LSEENDDiarizer::runChunks(int& chunks) {
  const LSEENDMetadata& metadata = model_->metadata();
  std::vector<float> rows;
  while (LSEENDInput* input = session_->emitNextChunk()) {
    // Whatever the chunk size, the session's first convDelay frames are start-up delay.
    input->warmupFrames = static_cast<int>(std::max<std::int64_t>(
        0, std::min<std::int64_t>(metadata.chunkSize, metadata.convDelay - framesFedToModel_)));
    framesFedToModel_ += metadata.chunkSize;
    const auto chunkRows = model_->predict(*input);
    rows.insert(rows.end(), chunkRows.begin(), chunkRows.end());
    ++chunks;
  }
  return rows;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::addRows(std::vector<float> rows) {
  // No completed chunk means no update, which is how `process` reports that nothing new was
  // finalized.
  if (rows.empty()) {
    return std::nullopt;
  }
  return timeline_.addPredictions(std::move(rows), {});
}

}  // namespace voxtrel
