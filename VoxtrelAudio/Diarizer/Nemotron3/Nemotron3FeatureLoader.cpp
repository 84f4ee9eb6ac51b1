#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3FeatureLoader.h"

#include <algorithm>

namespace voxtrel {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config,
                                               std::span<const float> featSeq, int featLength)
    : lcMel_(config.chunkLeftContext * config.subsamplingFactor),
      rcMel_(config.chunkRightContext * config.subsamplingFactor),
      coreMel_(config.chunkLen * config.subsamplingFactor),
      melFeatures_(config.melFeatures),
      capacityMel_(config.chunkMelFrames()),
      featSeq_(featSeq),
      featLength_(featLength) {}

std::optional<Nemotron3MelChunk> Nemotron3FeatureLoader::next() {
  if (startFeat_ >= featLength_) {
    return std::nullopt;
  }
  const int start = startFeat_;
  const int coreEnd = std::min(featLength_, start + coreMel_);
  const int left = std::min(lcMel_, start);
  const int right = std::min(featLength_ - coreEnd, rcMel_);
  Nemotron3MelChunk chunk;
  chunk.length = coreEnd + right - (start - left);
  chunk.leftOffset = left;
  chunk.rightOffset = right;
  chunk.coreStart = start;
  chunk.coreEnd = coreEnd;
  chunk.features.assign(static_cast<std::size_t>(capacityMel_) * melFeatures_, 0.0f);
  const auto values = featSeq_.subspan(
      static_cast<std::size_t>(start - left) * melFeatures_,
      static_cast<std::size_t>(std::min(chunk.length, capacityMel_)) * melFeatures_);
  std::copy(values.begin(), values.end(), chunk.features.begin());
  startFeat_ = coreEnd;
  return chunk;
}

}  // namespace voxtrel
