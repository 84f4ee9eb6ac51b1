#pragma once
// The arrays of one LS-EEND prediction, allocated once per session and refilled in place: the
// six recurrent state tensors, the mel chunk, the decoder mask and the output probabilities.
// The state tensors are both inputs and output backings, so each prediction advances them in
// place. All arrays are dense Float32 and start at zero. Not thread-safe (the feature provider's
// lock guards it).

#include <array>
#include <string_view>

#include "ModelRuntime/Model.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"

namespace voxtrel {

// The network's input and output names.
namespace LSEENDFeatureNames {
inline constexpr std::string_view kFeatures = "features";
inline constexpr std::string_view kValidMask = "valid_mask";
inline constexpr std::string_view kEncKv = "enc_kv";
inline constexpr std::string_view kEncScale = "enc_scale";
inline constexpr std::string_view kEncConvCache = "enc_conv_cache";
inline constexpr std::string_view kCnnWindow = "cnn_window";
inline constexpr std::string_view kDecKv = "dec_kv";
inline constexpr std::string_view kDecScale = "dec_scale";
inline constexpr std::string_view kProbs = "probs";
// A state's output is its input name followed by this.
inline constexpr std::string_view kNewStateSuffix = "_new";
// The state inputs in input order.
inline constexpr std::array kStates = {kEncKv,     kEncScale, kEncConvCache,
                                       kCnnWindow, kDecKv,    kDecScale};
}  // namespace LSEENDFeatureNames

struct LSEENDState {
  explicit LSEENDState(const LSEENDMetadata& metadata);

  modelruntime::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
  modelruntime::MultiArray encRetScale;   // [encNLayers, 1]
  modelruntime::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
  modelruntime::MultiArray cnnWindow;     // [1, nUnits, 2 × convDelay]
  modelruntime::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
  modelruntime::MultiArray decRetScale;   // [decNLayers, 1]

  // Every tensor back to zero.
  void reset();
  // (input name, tensor) pairs in input order.
  modelruntime::NamedArrays byInputName() const;
};

struct LSEENDInput {
  explicit LSEENDInput(const LSEENDMetadata& metadata);
  LSEENDInput(const LSEENDInput&) = delete;
  LSEENDInput& operator=(const LSEENDInput&) = delete;

  LSEENDState state;
  modelruntime::MultiArray melFeatures;  // [1, melFrames, nMels]
  modelruntime::MultiArray decoderMask;  // [1, chunkSize]
  modelruntime::MultiArray outputProbs;  // [1, chunkSize, maxSpeakers]
  // The named inputs and output backings of a prediction; they share storage with the arrays
  // above, so a prediction reads and writes those.
  modelruntime::NamedArrays inputs;
  modelruntime::NamedArrays outputBackings;
  // Leading rows of `outputProbs` that the engine drops.
  int warmupFrames = 0;
};

}  // namespace voxtrel
