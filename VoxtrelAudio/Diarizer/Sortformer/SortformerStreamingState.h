#pragma once
// The memory of a Sortformer session between chunks: a FIFO of the most recent embedding frames
// and a speaker cache of the frames that best characterise each speaker, with the speaker
// probabilities of both and the running mean of the silent frames' embeddings. Embedding arrays
// are frame-major, preEncoderDims values per frame; probability arrays numSpeakers per frame.
// A plain value, owned and guarded by its diarizer.

#include <optional>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"

namespace voxtrel {

struct SortformerStreamingState {
  std::vector<float> spkcache;
  int spkcacheLength = 0;
  // Absent until the cache first overflows.
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;
  int fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;
  int silenceFrameCount = 0;

  SortformerStreamingState() = default;
  // Empty stores with their full capacity reserved and a zero silence mean.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Empties everything, the silence mean included.
  void cleanup();

  bool operator==(const SortformerStreamingState&) const = default;
};

// Probabilities of one chunk: `confirmed` for its core frames, `tentative` for its right
// context; frame-major, numSpeakers per frame.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  int numSpeakers = 0;
};

}  // namespace voxtrel
