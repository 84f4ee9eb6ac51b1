#pragma once
// Reduction operators: reduce_* over axes, reduce_argmax and reduce_argmin.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> reductionOperators();

// Sorted, normalised, unique axes; empty `axes` with `all` set means every axis.
Dims normalizeAxes(const std::vector<std::int64_t>& axes, std::int64_t rank);

}  // namespace modelruntime
