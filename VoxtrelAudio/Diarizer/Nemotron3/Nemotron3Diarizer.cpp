/*
 * Runs the diarizer in two modes. Streaming: appendAudio feeds the frontend, and
 * processBufferedAudio or finishStream call drain, which computes mel frames, pulls each ready
 * chunk and passes it through runChunk. runChunk runs the monolithic or split model on the shared
 * state_ and hands the outputs to the updater. Whole-file: processComplete resets, computes one
 * mel over the recording, slices it with the feature loader, writes zeros for chunks the speech
 * mask marks silent, and trims the result to the mel frame count. segments is a static threshold
 * run-finder over any probability matrix.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3FeatureLoader.h"

namespace voxtrel {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Used in the constructor's initializer list, which relies on models_ being declared before
// updater_. A null model pointer throws, so no diarizer is built without models.
std::vector<float> silenceOf(const std::shared_ptr<Nemotron3Models>& models) {
  if (!models) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState, {"no models"});
  }
  return models->silenceEmbedding();
}

// Encoder frames of a chunk's context, from its mel offsets.
int leftEncoderFrames(const Nemotron3MelChunk& chunk) {
  // Converts mel offsets to encoder frames at 8 mel frames each. The left side rounds to nearest
  // and the right side rounds up; for example, left 35 → 4 and right 33 → 5.
  return (chunk.leftOffset + 4) / 8;
}
int rightEncoderFrames(const Nemotron3MelChunk& chunk) {
  return (chunk.rightOffset + 7) / 8;
}

// Whether the mask has speech in the core frames [begin, end).
bool hasSpeech(const std::vector<bool>& mask, int begin, int end) {
  // Clamped to the mask size, so core frames past the end of the mask count as silence.
  const int last = std::min(end, static_cast<int>(mask.size()));
  for (int t = begin; t < last; ++t) {
    if (mask[static_cast<std::size_t>(t)]) {
      return true;
    }
  }
  return false;
}

}  // namespace

Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config,
                                     std::shared_ptr<Nemotron3Models> models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, silenceOf(models_)),
      state_(config_),
      frontend_(config_),
      wholeRecordingMel_(AudioMelSpectrogramOptions::nemotron3WholeRecording()) {}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
  // Once finished, the stream refuses audio until reset() clears the flag.
  if (streamFinished_) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState,
                         {"audio appended after finishStream; reset first"});
  }
  frontend_.appendAudio(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
  if (streamFinished_) {
    return {};
  }
  return drain(false);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
  if (streamFinished_) {
    return {};
  }
  // Set before draining, so even if drain throws, later calls return nothing until reset.
  streamFinished_ = true;
  auto results = drain(true);
  logger_.debug("Stream finished after " + std::to_string(streamedFrameCount_) +
                " frames of 10 ms");
  return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::drain(bool endOfStream) {
  // With endOfStream the frontend pads the tail, so nextChunk can release the last partial chunk.
  frontend_.computeMel(endOfStream);
  std::vector<Nemotron3ChunkResult> results;
  while (auto chunk = frontend_.nextChunk(endOfStream)) {
    auto result = runChunk(*chunk, nullptr);
    if (endOfStream) {
      // The padded tail never yields more 10 ms frames than there are mel frames.
      const int remaining = std::max(frontend_.melFramesComputed() - streamedFrameCount_, 0);
      if (result.frameCount > remaining) {
        result.frameCount = remaining;
        result.probabilities.resize(static_cast<std::size_t>(remaining) * result.numSpeakers);
      }
    }
    // Counts emitted 10 ms frames; it drives the trimming above and the log message.
    streamedFrameCount_ += result.frameCount;
    results.push_back(std::move(result));
  }
  return results;
}

Nemotron3ChunkResult Nemotron3Diarizer::runChunk(const Nemotron3MelChunk& chunk,
                                                 PipelineProfile* profile) {
  auto start = Clock::now();
  // Both model paths read state_ and the config; which one runs depends only on splitGraph.
  const auto output = config_.splitGraph
                          ? models_->runSplit(chunk.features, chunk.length, state_, config_)
                          : models_->run(chunk.features, chunk.length, state_, config_);
  // The profile is null when streaming. The clock restarts so the state-update time excludes
  // inference.
  if (profile) {
    profile->inferenceSeconds += secondsSince(start);
    profile->inputPrepSeconds += output.inputPrepSeconds;
    profile->predictSeconds += output.predictSeconds;
    profile->readbackSeconds += output.readbackSeconds;
    start = Clock::now();
  }
  // The updater takes state_, the model outputs and the context sizes in encoder frames; its
  // return value is the chunk's result.
  auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength,
                                output.predictions, output.highResPredictions,
                                leftEncoderFrames(chunk), rightEncoderFrames(chunk));
  if (profile) {
    profile->stateUpdateSeconds += secondsSince(start);
  }
  return result;
}

void Nemotron3Diarizer::reset() {
  // Only the per-stream state is rebuilt; the models, the updater and lastProfile_ are kept.
  state_ = Nemotron3StreamingState(config_);
  frontend_.reset();
  streamFinished_ = false;
  streamedFrameCount_ = 0;
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(
    std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask) {
  const auto totalStart = Clock::now();
  // Starts from fresh state, which also discards any streaming session in progress.
  reset();
  PipelineProfile profile;
  CompleteResult complete;

  auto start = Clock::now();
  const auto mel = wholeRecordingMel_.computeFlatTransposed(samples);
  const int frames = mel.melLength;
  profile.melSeconds = secondsSince(start);

  const int speakers = config_.numSpeakers;
  const int upsample = config_.upsampleFactor;
  Nemotron3FeatureLoader loader(config_, mel.mel, frames);
  while (true) {
    start = Clock::now();
    auto chunk = loader.next();
    profile.chunkSliceSeconds += secondsSince(start);
    if (!chunk) {
      break;
    }
    // A skipped chunk runs neither the model nor the updater, so state_ does not advance over it.
    if (speechMask && !hasSpeech(*speechMask, chunk->coreStart, chunk->coreEnd)) {
      const int lc = leftEncoderFrames(*chunk);
      const int rc = rightEncoderFrames(*chunk);
      // Zeros stand in for the core frames the chunk would yield: the smaller of the configured
      // core and the encoder frames present after left context. Example for low (13 encoder
      // frames, lc 0, rc 4, length 104 mel): min(9, 13) = 9, giving 9 × 8 × 8 = 576 zeros.
      const int k = std::min(
          config_.chunkEncFrames() - lc - rc,
          std::max((chunk->length + config_.subsamplingFactor - 1) / config_.subsamplingFactor - lc,
                   0));
      // Growing the vector with resize zero-initializes the new floats.
      complete.probabilities.resize(complete.probabilities.size() +
                                    static_cast<std::size_t>(std::max(k, 0)) * upsample * speakers);
      ++profile.skippedChunks;
      continue;
    }
    const auto result = runChunk(*chunk, &profile);
    start = Clock::now();
    complete.probabilities.insert(complete.probabilities.end(), result.probabilities.begin(),
                                  result.probabilities.end());
    profile.outputAppendSeconds += secondsSince(start);
    ++profile.chunkCount;
  }

  // The padded final chunk can produce more frames than the mel has, so the output is cut to the
  // mel frame count.
  complete.frameCount =
      std::min(static_cast<int>(complete.probabilities.size()) / speakers, frames);
  complete.probabilities.resize(static_cast<std::size_t>(complete.frameCount) * speakers);
  profile.totalSeconds = secondsSince(totalStart);
  // The profile is stored only after a complete run, so a throw keeps the previous one.
  lastProfile_ = profile;
  return complete;
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          int frameCount, int numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
  std::vector<Nemotron3Segment> found;
  // Uses as many frames as both frameCount and the data allow; zero speakers gives no frames.
  const int frames = std::min(
      frameCount, numSpeakers > 0 ? static_cast<int>(probabilities.size()) / numSpeakers : 0);
  for (int speaker = 0; speaker < numSpeakers; ++speaker) {
    int runStart = -1;
    // The pass at t == frames is always inactive, which closes a run that lasts to the end.
    for (int t = 0; t <= frames; ++t) {
      const bool active =
          t < frames &&
          probabilities[static_cast<std::size_t>(t) * numSpeakers + speaker] > threshold;
      if (active && runStart < 0) {
        runStart = t;
      } else if (!active && runStart >= 0) {
        const float startSeconds = static_cast<float>(runStart) * frameSeconds;
        const float endSeconds = static_cast<float>(t) * frameSeconds;
        // Example: frames 10 to 14 above the threshold at 0.01 s give 0.10 to 0.15 s, kept if the
        // minimum is at most 0.05. The comparison is in float, so rounding can decide a run that
        // is exactly the minimum length.
        if (endSeconds - startSeconds >= minDurationSeconds) {
          found.push_back({speaker, startSeconds, endSeconds});
        }
        runStart = -1;
      }
    }
  }
  // Runs are appended speaker by speaker, so a stable sort leaves equal starts in speaker order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.startSeconds < b.startSeconds; });
  return found;
}

}  // namespace voxtrel
