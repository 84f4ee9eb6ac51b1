#pragma once
// Linear algebra operators: linear, matmul and two-operand einsum.

#include <span>
#include <string>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> linearAlgebraOperators();

// Lets a linear step whose weight was packed at load apply `activation` ("relu" or "silu") to
// its results as it writes them; false when it cannot.
bool fuseLinearActivation(Attributes& linear, const std::string& activation);

}  // namespace modelruntime
