#pragma once
// Elementwise operators: unary math, binary arithmetic, comparison and logic with broadcasting,
// cast and select.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> elementwiseOperators();

// Converts `value` as cast to `dtype` does (fp16 rounding, truncation with saturation, bool).
float castFloat(float value, DType dtype);

}  // namespace modelruntime
