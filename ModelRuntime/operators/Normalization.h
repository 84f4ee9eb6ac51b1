#pragma once
// Normalisation operators: layer_norm, batch_norm, instance_norm, l2_norm,
// local_response_norm.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> normalizationOperators();

}  // namespace modelruntime
