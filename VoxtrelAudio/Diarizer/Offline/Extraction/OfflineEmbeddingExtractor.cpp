/*
 * Turns segmentation windows into speaker embeddings with PLDA features. extractEmbeddings pulls
 * chunks from the stream and copies each window's samples into its own pooled audio array, whose
 * slot number is the window's place in the queue. When the queue is full, processBatch runs the
 * filterbank model over every slot at once. embedWindow then builds one mask per local speaker,
 * resamples it and runs the embedding model, or reuses a cached embedding. Finished rows wait in
 * the run's pending list, and flushPending passes them to the PLDA transform at modelBatchLimit_
 * rows and once more at the end. All per-run state lives in Run, so the extractor can serve run
 * after run.
 */
#include "VoxtrelAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <string>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineProfiling.h"

namespace voxtrel {

namespace {

using Clock = std::chrono::steady_clock;
using modelruntime::FeatureDescription;
using modelruntime::MultiArray;

// These names must match the feature names declared by the two models; the constructor rejects
// models that lack any of them.
constexpr const char* kFbankInput = "audio";
constexpr const char* kFbankOutput = "fbank_features";
constexpr const char* kFeatureInput = "fbank_features";
constexpr const char* kWeightInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";
// Weight frame count used when the weights input declares a positive size in neither of its last
// two dimensions.
constexpr std::int64_t kFallbackWeightFrames = 589;
// A frame counts as active for a speaker only when its weight is strictly above this. It drives
// overlap detection and the start, end and active-frame counts.
constexpr float kActiveWeight = 0.001f;

// Marked noreturn so callers need no return value after it; it always throws
// OfflineDiarizationError with the processingFailed case.
[[noreturn]] void processingFailed(const std::string& text) {
  throwOfflineError(OfflineDiarizationErrorCase::processingFailed, text);
}

// Linear search by exact name. The returned pointer points into `features` and stays valid only as
// long as that description does.
const FeatureDescription* findFeature(const std::vector<FeatureDescription>& features,
                                      const std::string& name) {
  for (const auto& feature : features) {
    if (feature.name == name) {
      return &feature;
    }
  }
  return nullptr;
}

// The element count an input takes (its last declared dimension, else the one before, else the
// fallback) and its shape (declared positive dimensions, the fallback's elsewhere).
std::pair<std::int64_t, std::vector<std::int64_t>> inputLayout(const FeatureDescription& feature,
                                                               std::int64_t fallbackCount,
                                                               std::size_t minimumRank) {
  // Example: declared {1, -1, 80} gives count 80. Declared {1, 80, -1} also gives count 80, taken
  // from the dimension before the last. An empty declaration gives the fallback.
  const auto& declared = feature.shape;
  std::int64_t count = fallbackCount;
  if (!declared.empty() && declared.back() > 0) {
    count = declared.back();
  } else if (declared.size() >= 2 && declared[declared.size() - 2] > 0) {
    count = declared[declared.size() - 2];
  }
  // Padding the rank up to minimumRank with leading 1s lets a one-dimensional declaration such as
  // {160000} become {1, 1, 160000} when the minimum rank is 3.
  std::vector<std::int64_t> shape(std::max(minimumRank, declared.size()), 1);
  // When the declared last dimension is not positive, the count also fills the last slot, so {1,
  // 80, -1} becomes shape {1, 80, 80}.
  shape.back() = count;
  // Declared dimensions are right-aligned inside the padded shape; only their positive entries
  // overwrite the 1s or the count.
  const std::size_t offset = shape.size() - declared.size();
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] > 0) {
      shape[offset + i] = declared[i];
    }
  }
  return {count, shape};
}

// Joins the dimensions with "×", for example {1, 1, 160000} becomes "1×1×160000"; an empty shape
// gives an empty string.
std::string dimensionsText(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i == 0 ? "" : "×") + std::to_string(shape[i]);
  }
  return text;
}

// llround rounds to the nearest sample, with halves away from zero; for example 1.5 s at 16000 Hz
// gives 24000.
std::int64_t roundedSamples(double seconds, int sampleRate) {
  return static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(sampleRate)));
}

// Cosine similarity in single precision; 0 for unequal or empty lengths or a zero norm.
float maskSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) {
    return 0.0f;
  }
  // Sums are kept in float, matching the masks' precision; for example {1,1,0} against {1,1,1}
  // gives 2 / (√2·√3) ≈ 0.816.
  float dot = 0.0f;
  float normA = 0.0f;
  float normB = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  // The product of the two roots is zero when either mask is all zero, and the zero check then
  // returns 0 rather than dividing.
  const float norms = std::sqrt(normA) * std::sqrt(normB);
  return norms > 0.0f ? dot / norms : 0.0f;
}

// The 0.0f initial value makes std::accumulate sum in float, not double.
float sum(const std::vector<float>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0f);
}

// Treats the array's storage as float elements and clears all count() of them.
void zeroArray(MultiArray& array) {
  auto* data = static_cast<float*>(array.data());
  std::fill(data, data + array.count(), 0.0f);
}

// Copies the values into the array's leading elements, as many as fit, and zeroes the rest.
void fillArray(MultiArray& array, std::span<const float> values) {
  // Zeroing first means any elements past the copied values read as zero, not as whatever an
  // earlier use of the pooled array left behind.
  zeroArray(array);
  const auto count = std::min(values.size(), static_cast<std::size_t>(array.count()));
  std::copy_n(values.begin(), count, static_cast<float*>(array.data()));
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(CompiledModel fbankModel,
                                                     CompiledModel embeddingModel,
                                                     std::shared_ptr<PLDATransform> pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)) {
  // reject logs the message as an error and then throws; because processingFailed never returns,
  // the later dereferences of the looked-up features are not reached when a feature is missing.
  const auto reject = [this](const std::string& message) {
    logger_.error(message);
    processingFailed(message);
  };
  const std::int64_t window = config_.samplesPerWindow();
  const auto& fbank = fbankModel_->description();
  const FeatureDescription* audio = findFeature(fbank.inputs, kFbankInput);
  if (audio == nullptr) {
    reject("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  auto [audioCount, audioShape] = inputLayout(*audio, window, 3);
  // The audio element count is kept between 1 and one window of samples, so a declared input
  // larger than the window is filled from at most one window.
  audioSampleCount_ = std::clamp<std::int64_t>(audioCount, 1, std::max<std::int64_t>(window, 1));
  fbankInputShape_ = audioShape;
  if (findFeature(fbank.outputs, kFbankOutput) == nullptr) {
    reject("FBANK model missing `fbank_features` multiarray output");
  }
  const auto& embedding = embeddingModel_->description();
  if (findFeature(embedding.inputs, kFeatureInput) == nullptr) {
    reject("Embedding model missing `fbank_features` multiarray input");
  }
  const FeatureDescription* weights = findFeature(embedding.inputs, kWeightInput);
  if (weights == nullptr) {
    reject("Embedding model missing `weights` multiarray input");
  }
  // The weights input is laid out with rank at least 2, and its count becomes the number of mask
  // frames fed to the embedding model.
  auto [weightCount, weightShape] = inputLayout(*weights, kFallbackWeightFrames, 2);
  weightFrameCount_ = std::max<std::int64_t>(weightCount, 1);
  weightInputShape_ = weightShape;
  // This single limit caps both the filterbank batch size in extractEmbeddings and the number of
  // rows handed to PLDA per flush.
  modelBatchLimit_ = std::clamp(config_.embedding.batchSize, 1, PLDATransform::maxBatchSize);
  if (findFeature(embedding.outputs, kEmbeddingOutput) == nullptr) {
    reject("Embedding model missing `embedding` multiarray output");
  }
  logger_.debug(std::string("Offline embedding configured with FBANK input ") + kFbankInput + "[" +
                dimensionsText(fbankInputShape_) + "] → " + kFbankOutput + "; embedding consumes " +
                kFeatureInput + " + " + kWeightInput + "[" + dimensionsText(weightInputShape_) +
                "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + kEmbeddingOutput);
}

// The pool key combines the slot number with the shape, so each queued window keeps its own
// samples until processBatch reads them. Slot 0 is shared with warmUp and embedSpan.
MultiArray& OfflineEmbeddingExtractor::audioArray(std::size_t slot) {
  return memoryOptimizer_.array("offline_embedding_fbank_audio_" + std::to_string(slot),
                                fbankInputShape_);
}

// Runs one all-zero window through both models before a run. Any std::exception is only logged at
// debug level, so a failed warm-up never stops extraction.
void OfflineEmbeddingExtractor::warmUp() {
  try {
    MultiArray& audio = audioArray(0);
    zeroArray(audio);
    const auto outputs = fbankModel_->predict({{kFbankInput, audio}});
    const auto features = outputs.find(kFbankOutput);
    if (features != outputs.end()) {
      runEmbedding(features->second,
                   std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    }
  } catch (const std::exception& error) {
    logger_.debug("Embedding warmup skipped due to error: " + std::string(error.what()));
  }
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, SegmentationChunkStream& segmentationStream,
    std::stop_token stop) {
  // Clamping again to modelBatchLimit_ keeps the filterbank batch within the limit the constructor
  // derived, even if the config changes after construction.
  const auto batchLimit =
      static_cast<std::size_t>(std::clamp(config_.embedding.batchSize, 1, modelBatchLimit_));
  const std::int64_t window = config_.samplesPerWindow();
  const std::int64_t total = audioSource.sampleCount();
  const double windowDuration = config_.segmentation.windowDurationSeconds;
  warmUp();

  Run run;
  while (true) {
    // Cancellation is checked before each chunk is taken. Once the stream ends, the final batch
    // and PLDA flush run even if a stop is requested meanwhile.
    if (stop.stop_requested()) {
      throw OfflineCancellationError();
    }
    // next may block until the segmentation produces a chunk, and it rethrows the stream's error;
    // an empty optional means the stream has finished.
    std::optional<SegmentationChunk> chunk = segmentationStream.next(stop);
    if (!chunk) {
      break;
    }
    // A chunk without weight rows has no frames to mask; skipping it here is what lets embedWindow
    // read the first row without a check.
    if (chunk->speakerWeights.empty()) {
      continue;
    }
    // A non-finite offset is replaced by the chunk's index times the window length, for example
    // chunk 3 with 10 s windows starts at 30 s.
    const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                              ? chunk->chunkOffsetSeconds
                              : chunk->chunkIndex * windowDuration;
    // Clamping to the recording means a window starting past the end gets start equal to the
    // total. For example, 35 s at 16000 Hz in 480000 samples gives 480000, so end ≤ start and the
    // window is skipped.
    const std::int64_t start =
        std::clamp<std::int64_t>(roundedSamples(offset, config_.segmentation.sampleRate), 0, total);
    const std::int64_t end = std::min(total, start + window);
    if (end <= start) {
      continue;
    }
    // The slot is the window's position in the queue, so slots run from 0 up to batchLimit − 1 and
    // restart after each processBatch.
    MultiArray& audio = audioArray(run.queued.size());
    auto* data = static_cast<float*>(audio.data());
    // Clearing the whole array first leaves a window cut short by the recording's end padded with
    // zeros.
    std::fill(data, data + audio.count(), 0.0f);
    // Copies the fewest of three counts: the samples left in the window, the model's audio count
    // and the array's size.
    audioSource.copySamples(data, start, std::min({end - start, audioSampleCount_, audio.count()}));
    // Without a frame duration from the chunk, it is the window length split over its frames, for
    // example 10 s over 589 frames ≈ 0.01698 s.
    const double frameDuration =
        chunk->frameDuration > 0.0
            ? chunk->frameDuration
            : windowDuration / static_cast<double>(chunk->speakerWeights.size());
    // The weights are moved out of the chunk, which is dropped on the next loop turn.
    run.queued.push_back(
        {chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (run.queued.size() >= batchLimit) {
      processBatch(run, stop);
    }
  }
  // A final partial batch is processed, then every embedding still awaiting PLDA is flushed, so
  // nothing is left queued or pending when the results return.
  if (!run.queued.empty()) {
    processBatch(run, stop);
  }
  flushPending(run, stop);
  logSummary(run.counters, run.finished.size());
  return std::move(run.finished);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation, std::stop_token stop) {
  // Builds a stream holding all the chunks, finished before extraction starts, so the streaming
  // overload never waits on it.
  const ArrayAudioSampleSource source(audio);
  SegmentationChunkStream stream;
  for (std::size_t k = 0; k < segmentation.speakerWeights.size(); ++k) {
    // Chunks with no weights are left out, but the others keep their original index k, so chunk
    // indices in the result can have gaps.
    if (segmentation.speakerWeights[k].empty()) {
      continue;
    }
    SegmentationChunk chunk;
    chunk.chunkIndex = static_cast<int>(k);
    // A missing offset falls back to k window lengths, the same rule the streaming overload
    // applies to non-finite offsets.
    chunk.chunkOffsetSeconds =
        k < segmentation.chunkOffsets.size()
            ? segmentation.chunkOffsets[k]
            : static_cast<double>(k) * config_.segmentation.windowDurationSeconds;
    chunk.frameDuration = segmentation.frameDuration;
    if (k < segmentation.logProbs.size()) {
      chunk.logProbs = segmentation.logProbs[k];
    }
    chunk.speakerWeights = segmentation.speakerWeights[k];
    stream.yield(std::move(chunk));
  }
  stream.finish();
  return extractEmbeddings(source, stream, stop);
}

// Runs the filterbank model once over all queued slots. The output count and presence of features
// are checked for the whole batch before any window is embedded.
void OfflineEmbeddingExtractor::processBatch(Run& run, std::stop_token stop) {
  const auto fbankStart = Clock::now();
  std::vector<modelruntime::NamedArrays> inputs;
  inputs.reserve(run.queued.size());
  for (std::size_t slot = 0; slot < run.queued.size(); ++slot) {
    inputs.push_back({{kFbankInput, audioArray(slot)}});
  }
  const std::vector<modelruntime::NamedArrays> outputs = fbankModel_->predictBatch(inputs);
  if (outputs.size() != inputs.size()) {
    processingFailed("FBANK batch produced " + std::to_string(outputs.size()) + " outputs for " +
                     std::to_string(inputs.size()) + " inputs");
  }
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    if (outputs[index].find(kFbankOutput) == outputs[index].end()) {
      processingFailed(std::string("FBANK model missing ") + kFbankOutput +
                       " output at batch index " + std::to_string(index));
    }
  }
  run.counters.fbankSeconds += secondsSince(fbankStart);
  ++run.counters.fbankBatches;
  run.counters.windows += static_cast<std::int64_t>(run.queued.size());

  // Windows are embedded in queue order, so embeddings come out ordered by window and, within a
  // window, by speaker index.
  for (std::size_t index = 0; index < run.queued.size(); ++index) {
    embedWindow(run, run.queued[index], outputs[index].at(kFbankOutput), stop);
  }
  // Clearing the queue frees the slots for reuse, and clearing the skip cache limits embedding
  // reuse to windows of the same filterbank batch.
  run.queued.clear();
  run.skipCache.clear();
}

void OfflineEmbeddingExtractor::embedWindow(Run& run, const OfflineChunkBatchInfo& window,
                                            const MultiArray& features, std::stop_token stop) {
  const auto maskStart = Clock::now();
  const auto& rows = window.speakerWeights;
  const std::size_t frames = rows.size();
  // The speaker count comes from the first row; later rows that are shorter contribute zeros for
  // their missing speakers.
  const std::size_t speakers = rows.front().size();
  const double frameDuration = window.frameDuration;
  // The minimum is counted in frames, for example 3 s at 10/589 s per frame gives ceil(176.7) =
  // 177, and it is never below one frame.
  const double minimumActive =
      frameDuration > 0.0
          ? std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration))
          : 1.0;
  const bool excludeOverlap = config_.embedding.excludeOverlap;
  std::vector<bool> overlapped(frames, false);
  // Speaker-major copy of the weights.
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
  for (std::size_t f = 0; f < frames; ++f) {
    int active = 0;
    for (std::size_t s = 0; s < speakers && s < rows[f].size(); ++s) {
      masks[s][f] = rows[f][s];
      active += rows[f][s] > kActiveWeight ? 1 : 0;
    }
    // A frame is marked overlapped only when overlap exclusion is on and more than one speaker is
    // above the active threshold in it.
    overlapped[f] = excludeOverlap && active > 1;
  }
  run.counters.maskSeconds += secondsSince(maskStart);

  const auto& skip = config_.embedding.skipStrategy;
  const bool skipping = skip.kind == EmbeddingSkipStrategy::Kind::maskSimilarity;
  // A speaker's clean weight must reach a fifth of the window's frames, for example 117.8 for 589
  // frames. This compares summed weights, not counted frames.
  const float minimumClean = 0.2f * static_cast<float>(frames);
  for (std::size_t s = 0; s < speakers; ++s) {
    const std::vector<float>& mask = masks[s];
    // An all-zero (or non-positive) mask means the speaker is silent in this window, so no
    // embedding is made.
    if (sum(mask) <= 0.0f) {
      ++run.counters.emptyMasks;
      continue;
    }
    std::vector<float> clean = mask;
    for (std::size_t f = 0; f < frames; ++f) {
      clean[f] = overlapped[f] ? 0.0f : clean[f];
    }
    const float cleanSum = sum(clean);
    // Too little weight outside overlap drops the speaker entirely, however large the full mask
    // is.
    if (cleanSum < minimumClean) {
      ++run.counters.emptyMasks;
      continue;
    }
    std::vector<float> used = std::move(clean);
    // A clean mask that passes the fifth but is shorter than the minimum duration is replaced by
    // the full mask, overlap included. For example, 150 clean frames pass 117.8 but not 177.
    if (static_cast<double>(cleanSum) < minimumActive) {
      used = mask;
      ++run.counters.fallbackMasks;
    }

    const auto resampleStart = Clock::now();
    // Masks already at the network's frame count pass through unchanged; others are interpolated
    // with coefficients cached by input length.
    std::vector<float> resampled = static_cast<std::int64_t>(used.size()) == weightFrameCount_
                                       ? used
                                       : coefficients(static_cast<int>(used.size())).apply(used);
    run.counters.resampleSeconds += secondsSince(resampleStart);
    if (sum(resampled) <= 0.0f) {
      ++run.counters.emptyMasks;
      continue;
    }

    const int speaker = static_cast<int>(s);
    std::vector<float> embedding;
    const auto cached = run.skipCache.find(speaker);
    // The cache is keyed by local speaker index and compared on the unresampled mask. Only
    // computed embeddings are stored, so a reused embedding never replaces its cached mask.
    if (skipping && cached != run.skipCache.end() &&
        maskSimilarity(used, cached->second.mask) >= skip.threshold) {
      embedding = cached->second.embedding;
      ++run.counters.skippedEmbeddings;
    } else {
      const auto embeddingStart = Clock::now();
      embedding = runEmbedding(features, resampled);
      run.counters.embeddingSeconds += secondsSince(embeddingStart);
      if (skipping) {
        run.skipCache.insert_or_assign(speaker, CachedSpeakerEmbedding{used, embedding});
      }
    }

    TimedEmbedding pending;
    pending.chunkIndex = window.chunkIndex;
    pending.speakerIndex = speaker;
    std::int64_t activeFrames = 0;
    bool seen = false;
    // The start and end are the first and last frames of the used mask above the active threshold;
    // activeFrames counts every such frame.
    for (std::size_t f = 0; f < used.size(); ++f) {
      if (used[f] > kActiveWeight) {
        pending.startFrame = seen ? pending.startFrame : static_cast<int>(f);
        pending.endFrame = static_cast<int>(f);
        seen = true;
        ++activeFrames;
      }
    }
    // The end time is exclusive, ending after the last active frame; for example, an offset of 10
    // s with frames 300–588 at 10/589 s gives about 15.09 s to 20 s.
    pending.startTime = window.chunkOffsetSeconds + pending.startFrame * frameDuration;
    pending.endTime = window.chunkOffsetSeconds + (pending.endFrame + 1) * frameDuration;
    pending.frameWeights = std::move(used);
    pending.embedding256 = std::move(embedding);
    run.pending.push_back(std::move(pending));
    ++run.counters.usedMasks;
    run.counters.activeFrames += activeFrames;
    // Flushing as soon as pending reaches the limit keeps every PLDA call within modelBatchLimit_
    // rows, even in the middle of a window.
    if (run.pending.size() >= static_cast<std::size_t>(modelBatchLimit_)) {
      flushPending(run, stop);
    }
  }
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(const MultiArray& features,
                                                           const std::vector<float>& mask) {
  // The weights array is pooled by its shape, so all calls reuse one array and each call
  // overwrites the previous mask.
  MultiArray& weights = memoryOptimizer_.array(
      "offline_embedding_weights_" + dimensionsText(weightInputShape_), weightInputShape_);
  // Masks longer than the network's frame count are cut to it, and shorter ones are zero-padded by
  // fillArray.
  fillArray(weights, std::span(mask).first(
                         std::min(mask.size(), static_cast<std::size_t>(weightFrameCount_))));
  const auto outputs =
      embeddingModel_->predict({{kFeatureInput, features}, {kWeightInput, weights}});
  const auto embedding = outputs.find(kEmbeddingOutput);
  if (embedding == outputs.end()) {
    processingFailed(std::string("Embedding model missing ") + kEmbeddingOutput + " output");
  }
  return embedding->second.toFloats();
}

// An empty pending list returns at once, so the extra flush at the end of a run costs nothing when
// the last embedding already triggered one.
void OfflineEmbeddingExtractor::flushPending(Run& run, std::stop_token stop) {
  if (run.pending.empty()) {
    return;
  }
  const auto pldaStart = Clock::now();
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(run.pending.size());
  for (const auto& pending : run.pending) {
    embeddings.push_back(pending.embedding256);
  }
  // The transform receives copies of the raw embeddings, which stay on each row in embedding256.
  std::vector<std::vector<double>> rho = pldaTransform_->transform(embeddings, stop);
  if (rho.size() != run.pending.size()) {
    processingFailed("PldaRho batch size mismatch (expected " + std::to_string(run.pending.size()) +
                     ", got " + std::to_string(rho.size()) + ")");
  }
  // Rows are matched to results by position, then moved to finished, so the output keeps the order
  // in which embeddings were made.
  for (std::size_t i = 0; i < rho.size(); ++i) {
    run.pending[i].rho128 = std::move(rho[i]);
    run.finished.push_back(std::move(run.pending[i]));
  }
  run.pending.clear();
  run.counters.pldaSeconds += secondsSince(pldaStart);
  ++run.counters.pldaBatches;
}

// Coefficients are built once per input length and kept for the extractor's life; the returned
// reference stays valid because std::map does not move its nodes.
const WeightInterpolation::InterpolationCoefficients& OfflineEmbeddingExtractor::coefficients(
    int inputLength) {
  auto it = interpolation_.find(inputLength);
  if (it == interpolation_.end()) {
    it = interpolation_
             .emplace(inputLength, WeightInterpolation::InterpolationCoefficients(
                                       inputLength, static_cast<int>(weightFrameCount_)))
             .first;
  }
  return it->second;
}

void OfflineEmbeddingExtractor::logSummary(const Counters& counters, std::size_t embeddings) const {
  if (embeddings == 0) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    // Dividing by at least one avoids a division by zero; this branch runs only when some
    // embedding was produced.
    const double meanActive = static_cast<double>(counters.activeFrames) /
                              static_cast<double>(std::max<std::int64_t>(counters.usedMasks, 1));
    logger_.debug("Embedding masks generated: " + std::to_string(embeddings) +
                  " (meanActiveFrames=" + fixedText(meanActive, 2) +
                  ", fallbackMasks=" + std::to_string(counters.fallbackMasks) +
                  ", emptyMasks=" + std::to_string(counters.emptyMasks) + ")");
  }
  const auto ms = [](double seconds) { return fixedText(seconds * 1e3, 2) + "ms"; };
  // Per-window filterbank time divides by at least one window, so a run with no windows reports
  // zero, not NaN.
  const double windows = static_cast<double>(std::max<std::int64_t>(counters.windows, 1));
  reportProfilingLine(logger_, "Embedding timings: fbankTotal=" + ms(counters.fbankSeconds) +
                                   " (perWindow=" + ms(counters.fbankSeconds / windows) +
                                   ", batches=" + std::to_string(counters.fbankBatches) +
                                   ") maskPrep=" + ms(counters.maskSeconds) +
                                   " resample=" + ms(counters.resampleSeconds) +
                                   " embedding=" + ms(counters.embeddingSeconds) +
                                   " (skipped=" + std::to_string(counters.skippedEmbeddings) +
                                   ") plda=" + ms(counters.pldaSeconds) +
                                   " (batches=" + std::to_string(counters.pldaBatches) + ")");
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource,
                                                        double startSeconds, double endSeconds) {
  const int sampleRate = config_.segmentation.sampleRate;
  const std::int64_t window = config_.samplesPerWindow();
  // The start is clamped at 0 and the end at the recording's length, so a span past the end gives
  // a negative length. For example, 4–5 s in 3 s of 16 kHz audio gives 48000 − 64000.
  const std::int64_t start = std::max<std::int64_t>(0, roundedSamples(startSeconds, sampleRate));
  const std::int64_t end =
      std::min(audioSource.sampleCount(), roundedSamples(endSeconds, sampleRate));
  // Only the first window's worth of the span is used; a longer span is cut to one window.
  const std::int64_t length = std::min(end - start, window);
  if (length < 1) {
    processingFailed("embedSpan: empty span [" + shortestText(startSeconds) + "s, " +
                     shortestText(endSeconds) + "s)");
  }
  MultiArray& audio = audioArray(0);
  auto* data = static_cast<float*>(audio.data());
  std::fill(data, data + audio.count(), 0.0f);
  audioSource.copySamples(data, start, std::min({length, audioSampleCount_, audio.count()}));
  const auto outputs = fbankModel_->predict({{kFbankInput, audio}});
  const auto features = outputs.find(kFbankOutput);
  if (features == outputs.end()) {
    processingFailed("FBANK model produced no output");
  }
  // The mask covers the span's share of the window in frames, kept between 1 and the frame count.
  // For example, 8000 of 160000 samples × 589 = 29.45 gives 29.
  const auto active = std::max<std::int64_t>(
      1, std::min<std::int64_t>(
             weightFrameCount_,
             std::llround(static_cast<double>(length) / static_cast<double>(window) *
                          static_cast<double>(weightFrameCount_))));
  // Ones fill the mask from frame 0 because the span's samples were copied to the start of the
  // audio array.
  std::vector<float> mask(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  std::fill(mask.begin(), mask.begin() + active, 1.0f);
  return runEmbedding(features->second, mask);
}

}  // namespace voxtrel
