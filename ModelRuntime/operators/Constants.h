#pragma once
// Weight decompression operators, evaluated once at load: constexpr_affine_dequantize,
// constexpr_cast, constexpr_lut_to_dense (packed and n-d forms), constexpr_sparse_to_dense,
// constexpr_blockwise_shift_scale, constexpr_lut_to_sparse,
// constexpr_sparse_blockwise_shift_scale, and the run-time quantize and dequantize.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> constantOperators();

}  // namespace modelruntime
