#pragma once
// Quantized operations as model converters write them, for tests and benchmarks: activations
// through quantize → dequantize with one scale and zero point, and int8 weights with one scale
// per output channel, dequantized by constexpr_affine_dequantize.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace modelruntime {

struct ActivationScale {
  float scale = 1;
  std::int64_t zeroPoint = 0;
  std::string dtype = "int8";  // or "uint8"
};

// x → quantize → dequantize; returns the name of the dequantized value (`out`).
std::string writeQuantizedActivation(ModelFolderWriter& w, const std::string& x,
                                     const std::string& out, const std::vector<std::int64_t>& shape,
                                     const ActivationScale& quantization);

// `values` (shape[0] output channels) quantized symmetrically per channel to int8, written as an
// int8 constant and its constexpr_affine_dequantize to `dtype`; returns the dequantized name.
std::string writeQuantizedWeight(ModelFolderWriter& w, const std::string& name,
                                 const std::vector<std::int64_t>& shape,
                                 const std::vector<float>& values,
                                 const std::string& dtype = "fp32");

}  // namespace modelruntime
