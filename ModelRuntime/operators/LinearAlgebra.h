#pragma once
// Linear algebra operators: linear, matmul and two-operand einsum.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> linearAlgebraOperators();

}  // namespace modelruntime
