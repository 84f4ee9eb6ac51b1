#pragma once
// Attention operators: scaled_dot_product_attention.

#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> attentionOperators();

// Attributes of a scaled_dot_product_attention step that scales the scores by `scale` instead of
// 1/sqrt(E): what a plan makes of a matmul, scale, softmax and matmul in a row.
std::unique_ptr<Attributes> scaledAttention(float scale);

// One elementwise step a fused attention applies to every row of its scores, in program order:
// a multiply or divide by a constant, an add of a tensor that broadcasts to the scores, a fill
// with a constant where a condition that broadcasts to them is `fillWhen`, or an add of the
// relative-position term: score (l, s) of L queries takes r[l]·p[s + L − 1 − l] of the rows r
// (`input`, as many as the queries) and relative positions p (`positions`, at least L + S − 1).
// Tensors are the step's inputs after its first four, counted from 0.
struct ScoreStep {
  enum class Kind { multiply, divide, add, fill, addShifted };
  Kind kind = Kind::multiply;
  float value = 1;  // factor, divisor or fill value
  int input = -1;
  bool fillWhen = true;
  int positions = -1;
};

// The most tensors the score steps of one attention step may read.
inline constexpr std::size_t kMaxScoreOperands = 16;

// Attributes of a scaled_dot_product_attention step that applies `beforeSoftmax` to the raw
// scores q·kᵀ and `afterSoftmax` to the probabilities, instead of its own scale and mask: what a
// plan makes of the matmul, scale, add, select, softmax and matmul steps a converter writes.
std::unique_ptr<Attributes> stepwiseAttention(std::vector<ScoreStep> beforeSoftmax,
                                              std::vector<ScoreStep> afterSoftmax);

// Lets an attention step read query, key and value, and write its result, with their `heads`
// heads interleaved: each input laid out [N, rows, H, width], which it sees as the [N, H, rows,
// width] shape given; the result laid out the same way, in the shape `result`. False when the
// step cannot.
bool interleaveHeads(Attributes& attention, std::int64_t heads, Shape query, Shape key, Shape value,
                     Shape result);

}  // namespace modelruntime
