/*
 * Sets up a session's streaming state with each store's capacity reserved and the silence mean
 * zeroed at embedding width, and resets a state in place.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStreamingState.h"

#include <cstddef>

namespace voxtrel {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
  const auto dims = static_cast<std::size_t>(config.preEncoderDims);
  // Room for fifoLen frames plus one chunk of chunkLen, dims floats each; the clear() calls in
  // cleanup keep this capacity.
  fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
  spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) *
                   dims);
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo.clear();
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding.clear();
  silenceFrameCount = 0;
}

}  // namespace voxtrel
