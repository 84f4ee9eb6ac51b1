#pragma once
// Random-number operators: random_uniform, random_normal, random_bernoulli, random_categorical.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> randomOperators();

}  // namespace modelruntime
