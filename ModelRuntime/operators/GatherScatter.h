#pragma once
// Gather and slice update: gather, gather_along_axis, slice_update.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> gatherScatterOperators();

}  // namespace modelruntime
