#pragma once
// Keeps the Nemotron 3 speaker cache and FIFO up to date after each chunk: the chunk's new frames
// join the FIFO, the oldest frames move to the cache, and an overflowing cache is compressed by
// score, its disabled slots filled with the learned silence embedding. Pure computation on the
// state's fixed-size buffers; the scratch buffers make it a stateful object used by one diarizer
// at a time.
//
// Frame counts are encoder frames (80 ms); the result is at 10 ms (upsampleFactor rows per frame).

#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3ChunkResult.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "VoxtrelAudio/Diarizer/SpeakerCacheCompression.h"

namespace voxtrel {

class Nemotron3StateUpdater {
 public:
  Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

  // `chunkEmbeddings`: the chunk's encoder frames × preEncoderDims (left context first);
  // `chunkEncLength`: its valid frames; `predictions` and `highResPredictions`: the network's
  // outputs in packed order; `lc`, `rc`: context frames of this chunk. Returns the 10 ms
  // probabilities of the chunk's new frames. Throws Nemotron3Error (invalidState) when an array
  // is too short, before changing the state.
  Nemotron3ChunkResult update(Nemotron3StreamingState& state,
                              std::span<const float> chunkEmbeddings, int chunkEncLength,
                              std::span<const float> predictions,
                              std::span<const float> highResPredictions, int lc, int rc);

  const Nemotron3Config& config() const { return config_; }
  const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
  const SpeakerCacheCompressionParams& compressionParams() const { return params_; }

 private:
  void compress(Nemotron3StreamingState& state, std::span<const float> cacheProbabilities,
                int poppedFrames);

  Nemotron3Config config_;
  std::vector<float> silenceEmbedding_;
  SpeakerCacheCompressionParams params_;
  // Joined FIFO + new frames, and the compression's inputs and outputs.
  std::vector<float> joined_;
  std::vector<float> joinedPreds_;
  std::vector<float> compressionPreds_;
  std::vector<float> newCache_;
  std::vector<float> newCachePreds_;
  SpeakerCacheCompressionScratch scratch_;
  SpeakerCacheSelection selection_;
};

}  // namespace voxtrel
