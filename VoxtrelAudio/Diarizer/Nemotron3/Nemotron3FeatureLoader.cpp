/*
 * Steps through a whole recording's mel matrix one core at a time. Each call to next takes the
 * following chunkLen × subsamplingFactor mel frames and adds left and right context, clipped to
 * what the recording holds. It then builds the padded chunk with makeMelChunk.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3FeatureLoader.h"

#include <algorithm>

namespace voxtrel {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config,
                                               std::span<const float> featSeq, int featLength)
    : config_(config),
      lcMel_(config.chunkLeftContext * config.subsamplingFactor),
      rcMel_(config.chunkRightContext * config.subsamplingFactor),
      coreMel_(config.chunkLen * config.subsamplingFactor),
      featSeq_(featSeq),
      featLength_(featLength) {}

std::optional<Nemotron3MelChunk> Nemotron3FeatureLoader::next() {
  // The pass ends once the cores have covered every frame, and an empty matrix yields no chunk.
  if (startFeat_ >= featLength_) {
    return std::nullopt;
  }
  const int start = startFeat_;
  // The last core may be short: 188 frames with cores of 72 give 0 ..< 72, 72 ..< 144 and 144 ..<
  // 188.
  const int coreEnd = std::min(featLength_, start + coreMel_);
  // Context is clipped at the edges, so the first chunk gets no left context and the last gets
  // none on the right.
  const int left = std::min(lcMel_, start);
  const int right = std::min(featLength_ - coreEnd, rcMel_);
  // firstFrame is 0 because featSeq starts at the recording's first mel frame.
  auto chunk = makeMelChunk(config_, featSeq_, 0, start, coreEnd, left, right);
  startFeat_ = coreEnd;
  return chunk;
}

}  // namespace voxtrel
