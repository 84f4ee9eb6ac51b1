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

// Lets an attention step read query, key and value, and write its result, with their `heads`
// heads interleaved: each input laid out [N, rows, H, width], which it sees as the [N, H, rows,
// width] shape given; the result laid out the same way, in the shape `result`. False when the
// step cannot.
bool interleaveHeads(Attributes& attention, std::int64_t heads, Shape query, Shape key, Shape value,
                     Shape result);

}  // namespace modelruntime
