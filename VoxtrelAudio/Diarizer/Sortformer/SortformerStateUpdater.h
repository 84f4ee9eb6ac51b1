#pragma once
// Updates a Sortformer session's FIFO and speaker cache after every chunk: splits the chunk's
// probabilities into confirmed (core) and tentative (right context) frames, moves the core into
// the FIFO, pops the FIFO's oldest frames into the cache when it overflows (averaging the silent
// ones into the silence profile), and compresses the cache by speaker score when it overflows in
// turn. Pure computation on arrays; one updater per diarizer, used under the diarizer's lock (it
// keeps scratch buffers between calls).

#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStreamingState.h"
#include "VoxtrelAudio/Diarizer/SpeakerCacheCompression.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  // `chunk`: the chunk's embedding frames (left context, core, right context), preEncoderDims
  // values each. `preds`: the network's probabilities for the cache frames, the FIFO frames and
  // the chunk frames, in that order. Throws `SortformerError` (insufficientChunkLength,
  // insufficientPredsLength) before changing the state.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state,
                                        std::span<const float> chunk, std::span<const float> preds,
                                        int leftContext, int rightContext);

  // The selection numbers the cache compression uses for this configuration.
  static SpeakerCacheCompressionParams compressionParams(const SortformerConfig& config);

  const SortformerConfig& config() const { return config_; }

 private:
  // Moves the oldest `count` FIFO frames into the cache; their probabilities stay in poppedPreds_.
  void popFifo(SortformerStreamingState& state, int count);
  void addToSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                           std::span<const float> probabilities) const;
  void compressCache(SortformerStreamingState& state);

  Logger logger_{"SortformerStateUpdater"};
  SortformerConfig config_;
  SpeakerCacheCompressionParams params_;
  SpeakerCacheCompressionScratch scratch_;
  SpeakerCacheSelection selection_;
  std::vector<float> rebuiltCache_;
  std::vector<float> rebuiltPreds_;
  std::vector<float> poppedPreds_;
};

}  // namespace voxtrel
