#pragma once
// Pooling operators: max_pool, avg_pool, l2_pool over 1 to 3 spatial dimensions.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> poolingOperators();

}  // namespace modelruntime
