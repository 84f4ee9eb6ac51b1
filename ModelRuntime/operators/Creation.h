#pragma once
// Tensor creation, sorting and selection: fill, fill_like, range_1d, band_part, cumsum, topk,
// argsort, non_zero.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> creationOperators();

}  // namespace modelruntime
