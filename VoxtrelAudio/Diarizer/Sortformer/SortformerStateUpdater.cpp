/*
 * Applies one chunk's network output to a session's stores. `streamingUpdate` validates every size
 * first, then slices the probabilities into confirmed and tentative frames and appends the core to
 * the FIFO. On FIFO overflow, `popFifo` moves the oldest frames into the cache and feeds silent
 * ones to the silence profile. On cache overflow, `compressCache` rebuilds the cache from the
 * slots the selection picks. The member buffers carry data between these steps and are reused
 * across calls.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"

namespace voxtrel {

namespace {

// Both sizes are counted in float values, not frames; for example "80 vs 79".
std::string neededText(const char* what, std::size_t needed, std::size_t count) {
  return std::string(what) + std::to_string(needed) + " vs " + std::to_string(count);
}

template <typename Range>
void append(std::vector<float>& to, const Range& values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : config_(config), params_(compressionParams(config)) {}

SpeakerCacheCompressionParams SortformerStateUpdater::compressionParams(
    const SortformerConfig& config) {
  return speakerCacheCompressionParams(config, false);
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              int leftContext, int rightContext) {
  const auto S = static_cast<std::size_t>(config_.numSpeakers);
  const auto D = static_cast<std::size_t>(config_.preEncoderDims);
  const auto C = static_cast<std::size_t>(state.spkcacheLength);
  const auto Q = static_cast<std::size_t>(state.fifoLength);
  const auto G = chunk.size() / D;
  // Signed, so a chunk too short for its contexts yields a negative core instead of wrapping.
  const long long core = static_cast<long long>(G) - leftContext - rightContext;

  // Every check comes before the first change, so a refused update leaves the stores as they were.
  if (Q > 0 && preds.size() < (C + Q) * S) {
    // With 16 cache and 4 FIFO frames of 4 speakers, 79 values fail against 80. The later combined
    // check also covers this size, but this one names the FIFO.
    throw SortformerError(SortformerErrorCase::insufficientPredsLength,
                          {neededText("Not enough predictions for FIFO in streaming update: ",
                                      (C + Q) * S, preds.size())});
  }
  if (leftContext < 0 || rightContext < 0)
    throw SortformerError(SortformerErrorCase::invalidState,
                          {"negative chunk context in streaming update"});
  // Example: a one-frame chunk with one frame of context on each side gives core 1 − 1 − 1 = −1
  // and reports 2 × D values needed.
  if (core < 0) {
    // The contexts alone need more frames than the chunk has.
    throw SortformerError(
        SortformerErrorCase::insufficientChunkLength,
        {neededText("Not enough chunk embeddings for streaming update: ",
                    static_cast<std::size_t>(leftContext + rightContext) * D, chunk.size())});
  }
  const auto left = static_cast<std::size_t>(leftContext);
  const auto K = static_cast<std::size_t>(core);
  const std::size_t B = C + Q + left;
  // B is the index of the first core frame in `preds`. Take C + Q = 20, left 1, core 2, right 1
  // and 4 speakers: 96 values are needed. With 92 the shortfall lies only in the right context,
  // giving the tentative message; with 88 it reaches the chunk message.
  if (preds.size() < (C + Q + G) * S) {
    const char* what = preds.size() >= (B + K) * S
                           ? "Not enough predictions for tentative predictions in streaming "
                             "update: "
                           : "Not enough predictions for chunk in streaming update: ";
    throw SortformerError(SortformerErrorCase::insufficientPredsLength,
                          {neededText(what, (C + Q + G) * S, preds.size())});
  }

  StreamingUpdateResult result;
  result.numSpeakers = config_.numSpeakers;
  const auto confirmed = preds.subspan(B * S, K * S);
  result.confirmed.assign(confirmed.begin(), confirmed.end());
  // The length reduces to rightContext × S. For example, the first balanced chunk (13 frames, core
  // 6) yields 7 tentative frames.
  const auto tentative = preds.subspan((B + K) * S, (C + Q + G - B - K) * S);
  result.tentative.assign(tentative.begin(), tentative.end());

  // Stored FIFO probabilities are replaced by the network's current view of those frames. The new
  // core's probabilities are appended afterwards, keeping fifoPreds aligned with fifo frame by
  // frame.
  if (Q > 0)
    state.fifoPreds.emplace(preds.begin() + static_cast<std::ptrdiff_t>(C * S),
                            preds.begin() + static_cast<std::ptrdiff_t>((C + Q) * S));
  append(state.fifo, chunk.subspan(left * D, K * D));
  state.fifoLength += static_cast<int>(K);
  // Ensures the store exists for the append below and for `popFifo`, which dereferences it.
  if (!state.fifoPreds)
    state.fifoPreds.emplace();
  append(*state.fifoPreds, confirmed);

  if (state.fifoLength > config_.fifoLen) {
    // Pops at least one update period, more if the overflow is larger, but never more than the
    // FIFO holds. Example: 192 frames, FIFO 188 and period 144 pop max(144, 4) = 144, leaving 48.
    const int popCount = std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod,
                                                             state.fifoLength - config_.fifoLen));
    const int cacheBefore = state.spkcacheLength;
    popFifo(state, popCount);
    if (state.spkcacheLength > config_.spkcacheLen) {
      // Before the first compression the cache keeps no probabilities of its own. The store is
      // built from this call's view of the pre-pop cache frames, followed by the popped frames'
      // probabilities.
      if (!state.spkcachePreds) {
        // The network's current view of the old cache frames, then the popped frames.
        std::vector<float> cachePreds;
        if (cacheBefore >= 1)
          append(cachePreds, preds.first(static_cast<std::size_t>(cacheBefore) * S));
        append(cachePreds, poppedPreds_);
        state.spkcachePreds = std::move(cachePreds);
      }
      compressCache(state);
    }
  }
  return result;
}

void SortformerStateUpdater::popFifo(SortformerStreamingState& state, int count) {
  const auto S = static_cast<std::size_t>(config_.numSpeakers);
  const auto D = static_cast<std::size_t>(config_.preEncoderDims);
  const auto n = static_cast<std::size_t>(count);
  auto& fifoPreds = *state.fifoPreds;
  poppedPreds_.assign(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(n * S));
  // This span points into `state.fifo`, so the silence profile and the cache append must use it
  // before the erase below.
  const std::span<const float> poppedEmbeddings(state.fifo.data(), n * D);
  addToSilenceProfile(state, poppedEmbeddings, poppedPreds_);

  append(state.spkcache, poppedEmbeddings);
  state.spkcacheLength += count;
  if (state.spkcachePreds)
    append(*state.spkcachePreds, poppedPreds_);
  state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(n * D));
  fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(n * S));
  state.fifoLength -= count;
}

void SortformerStateUpdater::addToSilenceProfile(SortformerStreamingState& state,
                                                 std::span<const float> embeddings,
                                                 std::span<const float> probabilities) const {
  const auto S = static_cast<std::size_t>(config_.numSpeakers);
  const auto D = static_cast<std::size_t>(config_.preEncoderDims);
  auto& mean = state.meanSilenceEmbedding;
  // Sized on first use; existing values are kept, so the running mean persists across calls.
  mean.resize(D, 0.0f);
  const std::size_t frames = probabilities.size() / S;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t s = 0; s < S; ++s)
      sum += probabilities[f * S + s];
    // The negated test also treats a NaN sum as not silent.
    if (!(sum < config_.silenceThreshold))
      continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    const float* e = embeddings.data() + f * D;
    for (std::size_t d = 0; d < D; ++d)
      mean[d] = (mean[d] * n + e[d]) / (n + 1.0f);
    ++state.silenceFrameCount;
  }
}

void SortformerStateUpdater::compressCache(SortformerStreamingState& state) {
  const auto S = static_cast<std::size_t>(config_.numSpeakers);
  const auto D = static_cast<std::size_t>(config_.preEncoderDims);
  const auto capacity = static_cast<std::size_t>(config_.spkcacheLen);
  selectSpeakerCacheFrames(*state.spkcachePreds, state.spkcacheLength, params_, scratch_,
                           selection_);

  rebuiltCache_.resize(capacity * D);
  // Zero-filled so disabled slots end with all-zero probabilities; the embedding buffer needs no
  // clearing because every slot is written below.
  rebuiltPreds_.assign(capacity * S, 0.0f);
  const auto& oldPreds = *state.spkcachePreds;
  for (std::size_t slot = 0; slot < capacity; ++slot) {
    float* to = rebuiltCache_.data() + slot * D;
    if (selection_.disabled[slot]) {
      // `popFifo` runs earlier in the same call, so the profile already holds D values; they are
      // zeros if no silent frame was seen.
      std::copy_n(state.meanSilenceEmbedding.begin(), D, to);
      continue;
    }
    const auto frame = static_cast<std::size_t>(selection_.frameIndices[slot]);
    std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(frame * D), D, to);
    std::copy_n(oldPreds.begin() + static_cast<std::ptrdiff_t>(frame * S), S,
                rebuiltPreds_.begin() + static_cast<std::ptrdiff_t>(slot * S));
  }
  // The swap leaves the old data in the scratch buffers, which the next compression reuses.
  std::swap(state.spkcache, rebuiltCache_);
  std::swap(*state.spkcachePreds, rebuiltPreds_);
  state.spkcacheLength = config_.spkcacheLen;
  if (config_.debugMode) {
    const auto disabled = std::count(selection_.disabled.begin(), selection_.disabled.end(), true);
    logger_.debug("Speaker cache compressed to " + std::to_string(capacity) + " frames, " +
                  std::to_string(disabled) + " of them silence");
  }
}

}  // namespace voxtrel
