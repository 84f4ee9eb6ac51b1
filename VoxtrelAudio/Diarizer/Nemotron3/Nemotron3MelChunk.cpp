/*
 * Builds one model chunk by copying the mel frames from coreStart − left up to coreEnd + right
 * into a zero-filled chunkMelFrames × melFeatures block. The frames come from a buffer that begins
 * at absolute frame firstFrame.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3MelChunk.h"

#include <algorithm>

namespace voxtrel {

Nemotron3MelChunk makeMelChunk(const Nemotron3Config& config, std::span<const float> frames,
                               int firstFrame, int coreStart, int coreEnd, int left, int right) {
  const auto bands = static_cast<std::size_t>(config.melFeatures);
  Nemotron3MelChunk chunk;
  chunk.length = coreEnd + right - (coreStart - left);
  chunk.leftOffset = left;
  chunk.rightOffset = right;
  chunk.coreStart = coreStart;
  chunk.coreEnd = coreEnd;
  // The block is zero-filled first, so a chunk shorter than chunkMelFrames ends in zero frames.
  chunk.features.assign(static_cast<std::size_t>(config.chunkMelFrames()) * bands, 0.0f);
  // The offset is relative to the buffer: firstFrame 100, coreStart 172 and left 8 start the copy
  // at buffer frame 64. At most chunkMelFrames frames are copied, and the buffer must hold them
  // all.
  const auto values = frames.subspan(
      static_cast<std::size_t>(coreStart - left - firstFrame) * bands,
      static_cast<std::size_t>(std::min(chunk.length, config.chunkMelFrames())) * bands);
  std::copy(values.begin(), values.end(), chunk.features.begin());
  return chunk;
}

}  // namespace voxtrel
