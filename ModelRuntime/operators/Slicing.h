#pragma once
// Joining, splitting, slicing and padding operators: concat, split, stack, slice_by_index,
// slice_by_size, pad, sliding_windows.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> slicingOperators();

}  // namespace modelruntime
