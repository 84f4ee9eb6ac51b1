#pragma once
// Activation operators, softmax included.

#include <cstdint>
#include <optional>
#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> activationOperators();

// The axis of a softmax step's attributes (as written, possibly negative); none for others.
std::optional<std::int64_t> softmaxAxis(const Attributes& attributes);

}  // namespace modelruntime
