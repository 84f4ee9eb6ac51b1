/*
 * Writes quantized operations into a model through ModelFolderWriter. An activation makes a round
 * trip through a quantize and a dequantize that share one scale constant and one zero-point
 * constant. A weight is quantized here to int8 per output channel and written together with its
 * dequantization. Each function returns the name of the value the rest of the model reads.
 */
#include "ModelRuntime/Testing/QuantizedOps.h"

#include <algorithm>
#include <cmath>

namespace modelruntime {

std::string writeQuantizedActivation(ModelFolderWriter& w, const std::string& x,
                                     const std::string& out, const std::vector<std::int64_t>& shape,
                                     const ActivationScale& quantization) {
  const std::string scale = w.constant(out + "_scale", "fp32", {}, {quantization.scale});
  const std::string zero =
      w.constantInts(out + "_zero", quantization.dtype, {}, {quantization.zeroPoint});
  const std::string type = w.constantString(out + "_dtype", quantization.dtype);
  // The quantized value is named out + "_q" and has the quantization dtype. The dequantize reads
  // it back with the same scale and zero constants.
  w.op("quantize", {{out + "_q", quantization.dtype, shape}},
       {{"input", x}, {"scale", scale}, {"zero_point", zero}, {"output_dtype", type}});
  w.op("dequantize", {{out, "fp32", shape}},
       {{"input", out + "_q"}, {"scale", scale}, {"zero_point", zero}});
  return out;
}

std::string writeQuantizedWeight(ModelFolderWriter& w, const std::string& name,
                                 const std::vector<std::int64_t>& shape,
                                 const std::vector<float>& values, const std::string& dtype) {
  const std::int64_t channels = shape.at(0);
  // Channel c owns the contiguous values [c*perChannel, (c+1)*perChannel), so shape[0] must be the
  // outermost dimension of `values`.
  const auto perChannel = static_cast<std::int64_t>(values.size()) / channels;
  std::vector<float> scales(static_cast<std::size_t>(channels));
  std::vector<std::int32_t> quantized(values.size());
  for (std::int64_t c = 0; c < channels; ++c) {
    float largest = 0;
    for (std::int64_t k = 0; k < perChannel; ++k) {
      largest = std::max(largest, std::fabs(values[c * perChannel + k]));
    }
    // The symmetric scale maps the largest magnitude to 127, so codes stay in [-127, 127]. An
    // all-zero channel gets scale 1 instead of a division by zero. Example: largest 2.54 gives
    // scale 0.02, and 0.5 becomes code 25.
    scales[c] = largest > 0 ? largest / 127 : 1.0f;
    for (std::int64_t k = 0; k < perChannel; ++k) {
      quantized[c * perChannel + k] =
          static_cast<std::int32_t>(std::nearbyint(values[c * perChannel + k] / scales[c]));
    }
  }
  const std::string data = w.constantBytes(name + "_data", "int8", shape, quantized);
  const std::string scale = w.constant(name + "_scale", "fp32", {channels}, scales);
  // A scalar zero point of 0 and axis 0 make the dequantize compute code * scale[c] for row c.
  const std::string zero = w.constantInts(name + "_zero", "int8", {}, {0});
  const std::string axis = w.constantInts(name + "_axis", "int32", {}, {0});
  w.op("constexpr_affine_dequantize", {{name, dtype, shape}},
       {{"quantized_data", data}, {"scale", scale}, {"zero_point", zero}, {"axis", axis}});
  return name;
}

}  // namespace modelruntime
