#pragma once
// Activation operators, softmax included.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> activationOperators();

}  // namespace modelruntime
