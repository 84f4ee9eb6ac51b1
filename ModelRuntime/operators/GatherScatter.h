#pragma once
// Gather, scatter and slice update: gather, gather_along_axis, gather_nd, scatter,
// scatter_along_axis, scatter_nd, one_hot, slice_update.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> gatherScatterOperators();

}  // namespace modelruntime
