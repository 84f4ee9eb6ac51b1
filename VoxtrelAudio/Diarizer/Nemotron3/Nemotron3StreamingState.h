#pragma once
// What the Nemotron 3 network remembers between chunks: the speaker cache and the FIFO of
// 512-wide embedding frames with their speaker probabilities. The buffers keep their full,
// zero-padded size for the whole session; the lengths say how many frames are valid. A plain
// value, changed only by Nemotron3StateUpdater.

#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace voxtrel {

struct Nemotron3StreamingState {
  std::vector<float> spkcache;       // spkcacheLen × preEncoderDims
  int spkcacheLength = 0;            // valid cache frames
  std::vector<float> spkcachePreds;  // spkcacheLen × numSpeakers
  bool spkcacheCompressed = false;   // set by the first compression
  std::vector<float> fifo;           // fifoLen × preEncoderDims
  int fifoLength = 0;                // valid FIFO frames
  std::vector<float> fifoPreds;      // fifoLen × numSpeakers

  Nemotron3StreamingState() = default;
  explicit Nemotron3StreamingState(const Nemotron3Config& config)
      : spkcache(static_cast<std::size_t>(config.spkcacheLen) * config.preEncoderDims),
        spkcachePreds(static_cast<std::size_t>(config.spkcacheLen) * config.numSpeakers),
        fifo(static_cast<std::size_t>(config.fifoLen) * config.preEncoderDims),
        fifoPreds(static_cast<std::size_t>(config.fifoLen) * config.numSpeakers) {}

  bool operator==(const Nemotron3StreamingState&) const = default;
};

}  // namespace voxtrel
