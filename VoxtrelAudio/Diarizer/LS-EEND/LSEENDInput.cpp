/*
 * Allocates the zero-filled Float32 arrays of one LS-EEND prediction and wires them into named
 * maps. Each state tensor is listed as an input under its name and as an output backing under that
 * name plus kNewStateSuffix, so a prediction writes the next state into the same arrays. The
 * features, the mask and the probabilities complete the maps, and reset zeroes every state tensor
 * in place.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDInput.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace voxtrel {

namespace {

using modelruntime::ElementType;
using modelruntime::MultiArray;
namespace names = LSEENDFeatureNames;

MultiArray zeros(std::vector<std::int64_t> shape) {
  return MultiArray(std::move(shape), ElementType::Float32);
}

void clear(MultiArray& array) {
  auto* values = static_cast<float*>(array.data());
  // This writes count() floats, so it relies on each array being dense Float32 as zeros() creates
  // it.
  std::fill(values, values + array.count(), 0.0f);
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeros({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale(zeros({m.encNLayers, 1})),
      encConvCache(zeros({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(zeros({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(zeros({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale(zeros({m.decNLayers, 1})) {}

void LSEENDState::reset() {
  for (MultiArray* tensor :
       {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
    clear(*tensor);
  }
}

modelruntime::NamedArrays LSEENDState::byInputName() const {
  return {{std::string(names::kEncKv), encRetKv},
          {std::string(names::kEncScale), encRetScale},
          {std::string(names::kEncConvCache), encConvCache},
          {std::string(names::kCnnWindow), cnnWindow},
          {std::string(names::kDecKv), decRetKv},
          {std::string(names::kDecScale), decRetScale}};
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& m)
    : state(m),
      melFeatures(zeros({1, m.melFrames(), m.nMels})),
      decoderMask(zeros({1, m.chunkSize})),
      outputProbs(zeros({1, m.chunkSize, m.maxSpeakers})) {
  // The state pairs are copied to output backings before the features and mask are added, so only
  // the six state tensors get "_new" backings.
  inputs = state.byInputName();
  for (const auto& [name, tensor] : inputs) {
    outputBackings.emplace(name + std::string(names::kNewStateSuffix), tensor);
  }
  inputs.emplace(std::string(names::kFeatures), melFeatures);
  inputs.emplace(std::string(names::kValidMask), decoderMask);
  outputBackings.emplace(std::string(names::kProbs), outputProbs);
}

}  // namespace voxtrel
