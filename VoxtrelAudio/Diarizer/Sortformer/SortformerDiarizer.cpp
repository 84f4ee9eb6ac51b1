/*
 * Implements the streaming diarizer. `addAudio` resamples to the configured rate and buffers
 * samples in the feature stream. `process` takes every ready chunk, runs the main model with the
 * session's speaker cache and FIFO, and lets the state updater advance them and split predictions
 * into confirmed and tentative values. It then hands the batch to the timeline. `finalizeSession`
 * ends input, runs the remaining chunks and commits the last tentative frames as final; later
 * audio is dropped until a reset. `initialize` must come first, or `process` and `finalizeSession`
 * throw `notInitialized`.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"
#include "VoxtrelAudio/Shared/AudioConverter.h"

namespace voxtrel {

namespace {

// Formats the five sizes that must agree between the config and the model, for the mismatch
// message.
std::string chunkingText(int chunkLen, int left, int right, int fifo, int cache) {
  return "chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
         ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
         ", spkcacheLen=" + std::to_string(cache);
}

}  // namespace

// Each component is built from the `config` parameter rather than `config_`. `config_` is declared
// after `timeline_` and `state_`, so it is not yet initialised when they are.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const DiarizerTimelineConfig& timelineConfig)
    : timeline_(timelineConfig),
      state_(config),
      config_(config),
      stateUpdater_(config),
      features_(config) {}

void SortformerDiarizer::logConfigMismatch(const SortformerModels::EmbeddedConfig& model) const {
  logger_.error(
      "Sortformer config mismatch — diarizer config does not match the loaded model. This "
      "produces incorrect and much slower diarization. diarizer(" +
      chunkingText(config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                   config_.fifoLen, config_.spkcacheLen) +
      ") vs model(" +
      chunkingText(model.chunkLen, model.chunkLeftContext, model.chunkRightContext, model.fifoLen,
                   model.spkcacheLen) +
      "). Create the diarizer with the configuration of the model's variant.");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  // The check runs before the lock is taken and only logs. A model without an embedded config is
  // not checked at all.
  if (const auto embedded = models.embeddedConfig()) {
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext,
                                                config_.chunkRightContext, config_.fifoLen,
                                                config_.spkcacheLen};
    if (*embedded != ours)
      logConfigMismatch(*embedded);
  }
  std::scoped_lock lock(lock_);
  models_.emplace(std::move(models));
  // Re-initialising discards the previous session: the state is rebuilt and speakers are not kept.
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
  std::scoped_lock lock(lock_);
  return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::scoped_lock lock(lock_);
  return numFramesProcessed_;
}

std::optional<int> SortformerDiarizer::targetSampleRate() const {
  return config_.sampleRate;
}

// 1 / 0.08 gives 12.5 frames per second.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
  return 1.0 / config_.frameDurationSeconds();
}

std::optional<int> SortformerDiarizer::numSpeakers() const {
  return config_.numSpeakers;
}

void SortformerDiarizer::addAudio(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) {
  // Validated before locking. NaN, infinity, zero and negative rates are rejected, while an absent
  // rate means the samples are already at the configured rate.
  if (sourceSampleRate && !(std::isfinite(*sourceSampleRate) && *sourceSampleRate > 0.0))
    throw SortformerError(SortformerErrorCase::invalidAudioData);
  std::scoped_lock lock(lock_);
  // After finalisation, audio is ignored and the warning is logged once; `resetBuffersLocked`
  // clears the flag for the next session.
  if (finalized_) {
    if (!warnedDroppedAudio_) {
      warnedDroppedAudio_ = true;
      logger_.warning(
          "Audio added after finalizeSession is ignored; call reset() to start a new session");
    }
    return;
  }
  // The comparison is exact, so only a differing rate triggers resampling.
  if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate)) {
    const auto converted =
        AudioConverter::withSampleRate(config_.sampleRate).resample(samples, *sourceSampleRate);
    features_.addSamples(converted);
  } else {
    features_.addSamples(samples);
  }
}

void SortformerDiarizer::requireModelsLocked() const {
  if (!models_)
    throw SortformerError(SortformerErrorCase::notInitialized);
}

// Confirmed values accumulate across chunks, but each chunk's tentative values replace the
// previous ones. The chunk index advances only after a chunk succeeds. An exception is returned
// instead of thrown so the caller can first deliver what the finished chunks produced.
std::exception_ptr SortformerDiarizer::runChunksLocked(ChunkRun& run) {
  try {
    while (const auto chunk = features_.nextChunk()) {
      auto output = models_->runMainModel(chunk->mel, chunk->melFrames, state_.spkcache,
                                          state_.spkcacheLength, state_.fifo, state_.fifoLength);
      auto result =
          stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions,
                                        chunk->leftContext, chunk->rightContext);
      run.finalized.insert(run.finalized.end(), result.confirmed.begin(), result.confirmed.end());
      run.tentative = std::move(result.tentative);
      ++run.chunks;
      ++diarizerChunkIndex_;
      if (config_.debugMode) {
        // Predictions are flat with `numSpeakers` values per frame. For example, 24 values over 4
        // speakers is 6 frames.
        logger_.debug("Chunk " + std::to_string(diarizerChunkIndex_) + ": " +
                      std::to_string(result.confirmed.size() / config_.numSpeakers) +
                      " frames confirmed, cache " + std::to_string(state_.spkcacheLength) +
                      ", FIFO " + std::to_string(state_.fifoLength));
      }
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// `startFrame` is the count before this batch. Only finalized frames advance
// `numFramesProcessed_`: 40 finalized values over 4 speakers add 10 frames, and tentative frames
// add none.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::deliverLocked(ChunkRun& run) {
  if (run.chunks == 0)
    return std::nullopt;
  DiarizerChunkResult chunk;
  chunk.finalizedFrameCount = static_cast<std::int64_t>(run.finalized.size()) / config_.numSpeakers;
  chunk.finalizedPredictions = std::move(run.finalized);
  chunk.startFrame = numFramesProcessed_;
  chunk.tentativeFrameCount = static_cast<std::int64_t>(run.tentative.size()) / config_.numSpeakers;
  chunk.tentativePredictions = std::move(run.tentative);
  numFramesProcessed_ += chunk.finalizedFrameCount;
  return timeline_.addChunk(chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::scoped_lock lock(lock_);
  requireModelsLocked();
  ChunkRun run;
  const auto failure = runChunksLocked(run);
  // The chunks before a failure changed the session's state: their frames belong in the timeline.
  auto update = deliverLocked(run);
  // The error is rethrown only after the finished chunks' frames have reached the timeline.
  if (failure)
    std::rethrow_exception(failure);
  return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  std::scoped_lock lock(lock_);
  requireModelsLocked();
  // A second call does nothing until `reset` clears the flag.
  if (finalized_)
    return std::nullopt;
  features_.finishInput();
  ChunkRun run;
  // On failure, the confirmed frames are delivered and the error is rethrown before `finalized_`
  // is set, so the session is not marked finalized.
  if (const auto failure = runChunksLocked(run)) {
    deliverLocked(run);
    std::rethrow_exception(failure);
  }
  std::vector<float> finalized = std::move(run.finalized);
  // If no chunk ran here, the timeline's existing tentative frames from earlier `process` calls
  // are used instead. Either way they are appended after the confirmed ones and become final.
  const std::vector<float> tentative =
      run.chunks > 0 ? std::move(run.tentative) : timeline_.tentativePredictions();
  finalized.insert(finalized.end(), tentative.begin(), tentative.end());
  // Unlike `deliverLocked`, this count includes the former tentative frames.
  numFramesProcessed_ += static_cast<std::int64_t>(finalized.size()) / config_.numSpeakers;
  std::optional<DiarizerTimelineUpdate> update;
  // With nothing left to add, no update is returned, but the timeline is still finalized.
  if (!finalized.empty())
    update = timeline_.addPredictions(std::move(finalized), {});
  timeline_.finalize();
  finalized_ = true;
  return update;
}

// Leaves `state_` and `models_` alone; callers rebuild or clean the state themselves.
// `keepingSpeakers` is passed through to the timeline.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  features_.reset();
  timeline_.reset(keepingSpeakers);
  numFramesProcessed_ = 0;
  finalized_ = false;
  warnedDroppedAudio_ = false;
  diarizerChunkIndex_ = 0;
}

void SortformerDiarizer::reset() {
  std::scoped_lock lock(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::scoped_lock lock(lock_);
  models_.reset();
  // Without models, `isAvailable` reports false and `process` throws `notInitialized` until
  // `initialize` is called again.
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
  {
    // The lock is held only for the reset. The loop below goes through the public members, which
    // each lock on their own.
    std::scoped_lock lock(lock_);
    requireModelsLocked();
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keepingEnrolledSpeakers.value_or(false));
  }
  std::vector<float> audio(samples.begin(), samples.end());
  if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate))
    audio = AudioConverter::withSampleRate(config_.sampleRate).resample(samples, *sourceSampleRate);
  // Ten seconds at a time, so that progress is reported while the cache builds up.
  const std::size_t piece = static_cast<std::size_t>(config_.sampleRate) * 10;
  // Pieces are 160000 samples at 16 kHz. A 25 s recording (400000 samples) runs as 160000, 160000
  // and 80000.
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    const auto count = std::min(piece, audio.size() - at);
    // No rate is passed because `audio` is already at the configured rate. An exception from
    // `process` ends the loop without finalising.
    addAudio(std::span<const float>(audio).subspan(at, count), std::nullopt);
    process();
    if (progressCallback) {
      std::int64_t chunks = 0;
      {
        std::scoped_lock lock(lock_);
        // The chunk count is read under the lock, and the callback runs outside it.
        chunks = diarizerChunkIndex_;
      }
      progressCallback(static_cast<int>(at + count), static_cast<int>(audio.size()),
                       static_cast<int>(chunks));
    }
  }
  // Without finalising, the last tentative frames stay tentative in the timeline.
  if (finalizeOnCompletion)
    finalizeSession();
  return timeline_;
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
  // The file is decoded at the configured rate, so no source rate is passed on.
  const auto audio =
      AudioConverter::withSampleRate(config_.sampleRate).resampleAudioFile(audioFile);
  return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                         progressCallback);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float>,
                                                                   std::optional<double>,
                                                                   const std::string&, bool) {
  // Always throws, whatever the arguments.
  throw SortformerError(SortformerErrorCase::invalidState,
                        {"enrollSpeaker is not supported by the Sortformer diarizer"});
}

}  // namespace voxtrel
