#pragma once
// Attention operators: scaled_dot_product_attention.

#include <memory>
#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> attentionOperators();

// Attributes of a scaled_dot_product_attention step that scales the scores by `scale` instead of
// 1/sqrt(E): what a plan makes of a matmul, scale, softmax and matmul in a row.
std::unique_ptr<Attributes> scaledAttention(float scale);

}  // namespace modelruntime
