#pragma once
// Weight decompression operators, evaluated once at load: constexpr_affine_dequantize,
// constexpr_cast, constexpr_lut_to_dense (packed and n-d forms), constexpr_sparse_to_dense,
// constexpr_blockwise_shift_scale, constexpr_lut_to_sparse,
// constexpr_sparse_blockwise_shift_scale, and the run-time quantize and dequantize.

#include <cstdint>
#include <optional>
#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> constantOperators();

// The axis a quantize, dequantize or constexpr_affine_dequantize step applies its scale and zero
// point along (none when it names none, for one value for all elements); null for other steps.
struct AffineAxis {
  bool hasAxis = false;
  std::int64_t axis = 0;
};
std::optional<AffineAxis> affineAxisOf(const Attributes& attributes);
// Whether a quantize step writes int8 (else uint8); none for other steps.
std::optional<bool> quantizesToSigned(const Attributes& attributes);

}  // namespace modelruntime
