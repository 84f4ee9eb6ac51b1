#pragma once
// Object-detection operators: non_maximum_suppression.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> detectionOperators();

}  // namespace modelruntime
