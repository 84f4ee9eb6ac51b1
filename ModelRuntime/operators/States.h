#pragma once
// State operators: read_state and write_state. A state is a tensor the caller passes by name and
// the prediction updates in place.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> stateOperators();

}  // namespace modelruntime
