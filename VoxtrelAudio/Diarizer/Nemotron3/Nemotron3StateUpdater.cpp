/*
 * Folds one model step's output into the streaming state and returns the chunk's high-resolution
 * speaker probabilities. `update` keeps the chunk's core frames (between lc left and rc right
 * context frames), appends them to the FIFO, and moves the FIFO's oldest frames into the speaker
 * cache. When the cache would overflow, `compress` picks which frames stay; it reads the scratch
 * joined_ and joinedPreds_ that `update` has just filled.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StateUpdater.h"

#include <algorithm>
#include <string>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"

namespace voxtrel {

namespace {

SpeakerCacheCompressionParams paramsFor(const Nemotron3Config& config) {
  // The latest-frame bonus is never negative and never revives a disabled score.
  return speakerCacheCompressionParams(config, true);
}

// Throws invalidState naming what is short, e.g. "Not enough predictions for state update: 96 vs
// 88"; longer spans pass.
void requireLength(std::size_t have, std::size_t need, const char* what) {
  if (have < need) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState,
                         {std::string("Not enough ") + what + " for state update: " +
                          std::to_string(need) + " vs " + std::to_string(have)});
  }
}

template <typename T>
void append(std::vector<T>& to, std::span<const T> values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// `compress` copies exactly preEncoderDims values from this embedding into each disabled cache
// slot.
Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config,
                                             std::vector<float> silenceEmbedding)
    : config_(std::move(config)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      params_(paramsFor(config_)) {
  if (silenceEmbedding_.size() != static_cast<std::size_t>(config_.preEncoderDims)) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState,
                         {"silence embedding has " + std::to_string(silenceEmbedding_.size()) +
                          " values, expected " + std::to_string(config_.preEncoderDims)});
  }
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(
    Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings, int chunkEncLength,
    std::span<const float> predictions, std::span<const float> highResPredictions, int lc, int rc) {
  const std::size_t s = static_cast<std::size_t>(config_.numSpeakers);
  const std::size_t d = static_cast<std::size_t>(config_.preEncoderDims);
  const std::size_t u = static_cast<std::size_t>(config_.upsampleFactor);
  const int c = state.spkcacheLength;
  const int q = state.fifoLength;
  // With chunkEncFrames 14, lc 1 and rc 1, capacity is 12: a chunkEncLength of 9 gives k = 8, and
  // one below lc gives 0.
  const int capacity = config_.chunkEncFrames() - lc - rc;
  const int k = std::clamp(chunkEncLength - lc, 0, std::max(capacity, 0));
  // Packed row of the first core frame, after c cache, q FIFO and lc context rows; c = 5, q = 3,
  // lc = 1 gives 9.
  const std::size_t coreStart = static_cast<std::size_t>(c + q + lc);
  requireLength(predictions.size(), s * (coreStart + k), "predictions");
  requireLength(highResPredictions.size(), u * s * (coreStart + k), "high-resolution predictions");
  requireLength(chunkEmbeddings.size(), d * static_cast<std::size_t>(lc + k), "chunk embeddings");
  if (c < 0 || c > config_.spkcacheLen || q < 0 || q > config_.fifoLen ||
      state.spkcache.size() != d * config_.spkcacheLen ||
      state.spkcachePreds.size() != s * config_.spkcacheLen ||
      state.fifo.size() != d * config_.fifoLen || state.fifoPreds.size() != s * config_.fifoLen) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState,
                         {"streaming state does not match the configuration"});
  }

  Nemotron3ChunkResult result;
  result.numSpeakers = config_.numSpeakers;
  result.frameCount = k * config_.upsampleFactor;
  result.probabilities.assign(highResPredictions.begin() + u * s * coreStart,
                              highResPredictions.begin() + u * s * (coreStart + k));

  // The valid FIFO frames with the core frames; the FIFO's probabilities are the network's fresh
  // values for them, not the stored ones.
  const int m = q + k;
  joined_.clear();
  append(joined_, std::span<const float>(state.fifo).first(d * q));
  append(joined_, chunkEmbeddings.subspan(d * lc, d * k));
  joinedPreds_.clear();
  append(joinedPreds_, predictions.subspan(s * c, s * q));
  append(joinedPreds_, predictions.subspan(s * coreStart, s * k));

  // An empty core flushes the whole FIFO; an overfull one pops at least spkcacheUpdatePeriod
  // frames. E.g. fifoLen 10, period 4, q 8, k 5 gives m 13 and overflow 3, so 4 are popped and 9
  // kept.
  int popped = 0;
  if (k == 0) {
    popped = q;
  } else if (m > config_.fifoLen) {
    popped = std::min(std::max(config_.spkcacheUpdatePeriod, m - config_.fifoLen), m);
  }

  const int kept = m - popped;
  // Kept frames move to the FIFO's front and the tail is zeroed, so slots past fifoLength read as
  // zero.
  std::copy(joined_.begin() + d * popped, joined_.end(), state.fifo.begin());
  std::fill(state.fifo.begin() + d * kept, state.fifo.end(), 0.0f);
  std::copy(joinedPreds_.begin() + s * popped, joinedPreds_.end(), state.fifoPreds.begin());
  std::fill(state.fifoPreds.begin() + s * kept, state.fifoPreds.end(), 0.0f);
  state.fifoLength = kept;

  // Until the first compression the cache is scored by the network's fresh rows, afterwards by the
  // stored ones. spkcacheLength is still c here, which `compress` relies on.
  if (c + popped > config_.spkcacheLen) {
    const auto cacheProbabilities = state.spkcacheCompressed
                                        ? std::span<const float>(state.spkcachePreds)
                                        : predictions.first(s * c);
    compress(state, cacheProbabilities.first(s * c), popped);
  } else if (popped >= 1) {
    std::copy(joined_.begin(), joined_.begin() + d * popped, state.spkcache.begin() + d * c);
    std::copy(joinedPreds_.begin(), joinedPreds_.begin() + s * popped,
              state.spkcachePreds.begin() + s * c);
    state.spkcacheLength = c + popped;
  }
  return result;
}

// Candidates are the c cached frames followed by the popped frames, scored by frames × numSpeakers
// probabilities in compressionPreds_.
void Nemotron3StateUpdater::compress(Nemotron3StreamingState& state,
                                     std::span<const float> cacheProbabilities, int poppedFrames) {
  const std::size_t s = static_cast<std::size_t>(config_.numSpeakers);
  const std::size_t d = static_cast<std::size_t>(config_.preEncoderDims);
  const int c = state.spkcacheLength;
  const int frames = c + poppedFrames;
  compressionPreds_.assign(cacheProbabilities.begin(), cacheProbabilities.end());
  compressionPreds_.insert(compressionPreds_.end(), joinedPreds_.begin(),
                           joinedPreds_.begin() + s * poppedFrames);
  selectSpeakerCacheFrames(compressionPreds_, frames, params_, scratch_, selection_);

  newCache_.resize(state.spkcache.size());
  newCachePreds_.assign(state.spkcachePreds.size(), 0.0f);
  const auto slots = static_cast<std::size_t>(config_.spkcacheLen);
  for (std::size_t j = 0; j < slots; ++j) {
    float* embedding = newCache_.data() + d * j;
    if (selection_.disabled[j]) {
      std::copy(silenceEmbedding_.begin(), silenceEmbedding_.end(), embedding);
      continue;
    }
    const int frame = selection_.frameIndices[j];
    // Indices at or past c point into the popped frames at joined_'s front; with c = 20, frame 22
    // is the third popped frame.
    const float* source = frame < c ? state.spkcache.data() + d * frame
                                    : joined_.data() + d * static_cast<std::size_t>(frame - c);
    std::copy(source, source + d, embedding);
    std::copy_n(compressionPreds_.begin() + s * frame, s, newCachePreds_.begin() + s * j);
  }
  // The old buffers become the next call's scratch; the cache is now full, and disabled slots have
  // zero probabilities.
  std::swap(state.spkcache, newCache_);
  std::swap(state.spkcachePreds, newCachePreds_);
  state.spkcacheLength = config_.spkcacheLen;
  state.spkcacheCompressed = true;
}

}  // namespace voxtrel
