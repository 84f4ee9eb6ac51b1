#pragma once
// Activation operators, softmax included.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> activationOperators();

// The axis of a softmax step's attributes (as written, possibly negative); none for others.
std::optional<std::int64_t> softmaxAxis(const Attributes& attributes);

// What a plan makes of a split into two halves along an axis, a sigmoid of the second and a mul
// of the first by it (a gated linear unit): one step computing first · sigmoid(second) straight
// from the unsplit input. Not an operator of programs.
const OperatorEntry& gatedLinearUnit();
std::unique_ptr<Attributes> gatedLinearUnitAttributes(std::int64_t axis);

}  // namespace modelruntime
