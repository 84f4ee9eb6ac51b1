#pragma once
// Linear algebra operators: linear, matmul and two-operand einsum.

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> linearAlgebraOperators();

// What a linear step whose weight was packed at load can apply to its results as it writes
// them, in this order and each once: an activation ("relu" or "silu"), a scale, and a residual
// of the result's shape added (which the step then takes as one more input, after the bias).
// Each returns false when the step cannot take it.
bool fuseLinearActivation(Attributes& linear, const std::string& activation);
bool fuseLinearScale(Attributes& linear, float scale);
bool fuseLinearResidual(Attributes& linear);

// What a linear step applies to its results as it writes them (as fused above); none for other
// steps.
struct LinearEpilogue {
  OutputActivation activation = OutputActivation::none;
  float scale = 1;
  bool residual = false;
};
std::optional<LinearEpilogue> linearEpilogue(const Attributes& linear);

// transpose_x and transpose_y of a matmul step's attributes; none for others.
std::optional<std::pair<bool, bool>> matmulTransposes(const Attributes& attributes);

}  // namespace modelruntime
