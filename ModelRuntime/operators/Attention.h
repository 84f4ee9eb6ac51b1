#pragma once
// Attention operators: scaled_dot_product_attention.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> attentionOperators();

}  // namespace modelruntime
