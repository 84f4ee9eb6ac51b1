#include "ModelRuntime/operators/Attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ModelRuntime/InlineVector.h"
#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Gemm.h"
#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

// A multiple of the packed product's six-row blocks.
constexpr std::int64_t kRowsPerTask = 30;

struct AttentionAttributes : Attributes {
  std::optional<float> scale;  // 1/sqrt(E) when none
  // Nonzero when the heads lie interleaved: query, key and value are then [N, H, rows, width]
  // views of tensors laid out [N, rows, H, width], and the result, laid out the same way, takes
  // the shape `result`.
  std::int64_t heads = 0;
  Shape query, key, value, result;
  // Set by a plan in place of `scale` and the mask.
  bool stepwise = false;
  std::vector<ScoreStep> beforeSoftmax, afterSoftmax;
};

// The tensors score steps read, with their strides against the scores (none for the rows and
// positions of a relative-position term).
struct StepOperand {
  const Tensor* tensor;
  Strides strides;
};

// A relative-position term of one block of query rows: their products with the relative
// positions the block reads, from position `first` on, `stride` values per row.
struct ShiftedProducts {
  const float* values = nullptr;
  std::int64_t first = 0, stride = 0;
};

// Where the values for row `row` of batch `b` (of all leading axes) start in a tensor of
// `strides` against scores of shape `scoreShape`.
std::int64_t rowOffset(const Strides& strides, const Shape& scoreShape, std::int64_t b,
                       std::int64_t row) {
  const std::size_t rank = scoreShape.size();
  std::int64_t offset = row * strides[rank - 2];
  for (std::size_t axis = rank - 2; axis-- > 0;) {
    offset += (b % scoreShape[axis]) * strides[axis];
    b /= scoreShape[axis];
  }
  return offset;
}

// row ·= value or row /= value; the value passed apart from the row, so the loop vectorizes.
void scaleRow(float* row, std::int64_t n, float value, bool divide) {
  if (divide) {
    for (std::int64_t s = 0; s < n; ++s) {
      row[s] /= value;
    }
    return;
  }
  for (std::int64_t s = 0; s < n; ++s) {
    row[s] *= value;
  }
}

// row += t, t read `stride` apart; contiguous rows (the common case) are vectorized.
void addRow(float* row, const float* t, std::int64_t stride, std::int64_t n) {
  if (stride == 1) {
    for (std::int64_t s = 0; s < n; ++s) {
      row[s] += t[s];
    }
    return;
  }
  for (std::int64_t s = 0; s < n; ++s) {
    row[s] += t[s * stride];
  }
}

// row = value where the condition c (read `stride` apart) is `when`.
template <typename Condition>
void fillRow(float* row, const Condition* c, std::int64_t stride, std::int64_t n, bool when,
             float value) {
  if (stride == 1) {
    for (std::int64_t s = 0; s < n; ++s) {
      row[s] = (c[s] != 0) == when ? value : row[s];
    }
    return;
  }
  for (std::int64_t s = 0; s < n; ++s) {
    row[s] = (c[s * stride] != 0) == when ? value : row[s];
  }
}

// Applies `steps` to `row` (`n` values), row `at` of batch `b` of the scores, as the separate
// elementwise operations would, each in turn.
// At most as many as a plan gives a fused attention; held inline, so a prediction allocates
// nothing for them.
using StepOperands = InlineVector<StepOperand, kMaxScoreOperands>;

void applyScoreSteps(const std::vector<ScoreStep>& steps, const StepOperands& operands,
                     const Shape& scoreShape, std::int64_t b, std::int64_t at, float* row,
                     std::int64_t n, const ShiftedProducts& shifted) {
  const std::int64_t L = scoreShape[scoreShape.size() - 2];
  for (const ScoreStep& step : steps) {
    switch (step.kind) {
      case ScoreStep::Kind::addShifted: {
        const float* t = shifted.values + (L - 1 - at - shifted.first);
        for (std::int64_t s = 0; s < n; ++s) {
          row[s] += t[s];
        }
        break;
      }
      case ScoreStep::Kind::multiply:
        scaleRow(row, n, step.value, false);
        break;
      case ScoreStep::Kind::divide:
        scaleRow(row, n, step.value, true);
        break;
      case ScoreStep::Kind::add:
      case ScoreStep::Kind::fill: {
        const StepOperand& o = operands[static_cast<std::size_t>(step.input)];
        const std::int64_t base = rowOffset(o.strides, scoreShape, b, at);
        const std::int64_t stride = o.strides.back();
        if (step.kind == ScoreStep::Kind::add) {
          addRow(row, o.tensor->f.data() + base, stride, n);
        } else if (o.tensor->isFloat()) {
          fillRow(row, o.tensor->f.data() + base, stride, n, step.fillWhen, step.value);
        } else {
          fillRow(row, o.tensor->i.data() + base, stride, n, step.fillWhen, step.value);
        }
        break;
      }
    }
  }
}

// Where row `row` of head `b` (of all N·H) starts and how far apart rows lie, in a tensor of
// `rows` rows of `width` values per head with `heads` heads interleaved (1: a head's rows lie
// together).
struct HeadRows {
  std::int64_t heads, rows, width;
  std::int64_t at(std::int64_t b, std::int64_t row) const {
    return (b / heads * rows + row) * heads * width + b % heads * width;
  }
  std::int64_t stride() const { return heads * width; }
};

std::unique_ptr<Attributes> parseAttention(NodeBuilder& node) {
  node.input("query");
  node.input("key");
  node.input("value");
  node.input("attn_mask", false);
  return std::make_unique<AttentionAttributes>();
}

void attentionKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext& context) {
  const auto& a = static_cast<const AttentionAttributes&>(attributes);
  const Tensor& q = *in[0];
  const Tensor& k = *in[1];
  const Tensor& v = *in[2];
  const Tensor* mask = in[3];
  const Shape& qs = a.heads ? a.query : q.shape;
  const Shape& ks = a.heads ? a.key : k.shape;
  const Shape& vs = a.heads ? a.value : v.shape;
  const std::size_t rank = qs.size();
  if (rank < 3 || ks.size() != rank || vs.size() != rank ||
      !std::equal(qs.begin(), qs.end() - 2, ks.begin()) ||
      !std::equal(qs.begin(), qs.end() - 2, vs.begin()) || qs.back() != ks.back() ||
      ks[rank - 2] != vs[rank - 2] ||
      (a.heads && (q.count() != elementCount(qs) || k.count() != elementCount(ks) ||
                   v.count() != elementCount(vs)))) {
    kernelFail("scaled_dot_product_attention", "query, key and value do not fit");
  }
  const std::int64_t L = qs[rank - 2];
  const std::int64_t E = qs.back();
  const std::int64_t S = ks[rank - 2];
  const std::int64_t EV = vs.back();
  Shape scoreShape(qs.begin(), qs.end() - 1);
  scoreShape.push_back(S);
  if (mask && broadcastShapes(mask->shape, scoreShape) != scoreShape) {
    kernelFail("scaled_dot_product_attention", "mask does not broadcast to the scores");
  }
  const ScoreStep* shift = nullptr;
  for (const ScoreStep& step : a.beforeSoftmax) {
    shift = step.kind == ScoreStep::Kind::addShifted ? &step : shift;
  }
  StepOperands operands;
  for (std::size_t n = 4; n < in.size(); ++n) {
    const Tensor* operand = in[n];
    const auto index = static_cast<int>(n - 4);
    if (shift && (index == shift->input || index == shift->positions)) {
      operands.push_back({operand, {}});
      continue;
    }
    if (!operand || broadcastShapes(operand->shape, scoreShape) != scoreShape) {
      kernelFail("scaled_dot_product_attention", "a score operand does not fit the scores");
    }
    operands.push_back({operand, broadcastStrides(operand->shape, scoreShape)});
  }
  for (const ScoreStep& step : a.beforeSoftmax) {
    if ((step.kind == ScoreStep::Kind::add || step.kind == ScoreStep::Kind::addShifted) &&
        !in[4 + step.input]->isFloat()) {
      kernelFail("scaled_dot_product_attention", "an added score operand is not float");
    }
  }
  const Tensor* shiftRows = shift ? in[4 + shift->input] : nullptr;
  const Tensor* positions = shift ? in[4 + shift->positions] : nullptr;
  const std::int64_t P = positions ? positions->shape.end()[-2] : 0;
  Strides positionStrides;
  if (shift) {
    Shape leading(qs.begin(), qs.end() - 2);
    Shape rowsShape = leading;
    rowsShape.insert(rowsShape.end(), {L, E});
    Shape positionShape = leading;
    positionShape.insert(positionShape.end(), {P, E});
    if (shiftRows->shape != rowsShape || !positions->isFloat() || positions->shape.size() != rank ||
        positions->shape.back() != E || P < L + S - 1 ||
        broadcastShapes(positions->shape, positionShape) != positionShape) {
      kernelFail("scaled_dot_product_attention", "the relative positions do not fit the scores");
    }
    positionStrides = broadcastStrides(positions->shape, positionShape);
  }
  Shape shape = qs;
  shape.back() = EV;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, a.heads ? a.result : shape);
  const std::int64_t batches = elementCount(Shape(qs.begin(), qs.end() - 2));
  const float scale = a.scale.value_or(1.0f / std::sqrt(static_cast<float>(E)));
  const std::int64_t heads = a.heads ? a.heads : 1;
  const HeadRows queryRows{heads, L, E};
  const HeadRows keyRows{heads, S, E};
  const HeadRows valueRows{heads, S, EV};
  const HeadRows resultRows{heads, L, EV};
  const auto maskStrides = mask ? broadcastStrides(mask->shape, scoreShape) : Strides();
  // Keys and values are packed once per head for the packed product; each task then reads them
  // as they lie.
  const bool packed = !context.reference && cpuHasPackedProducts();
  const std::int64_t keySize = packed ? packedSize(E, S) : 0;
  const std::int64_t valueSize = packed ? packedSize(S, EV) : 0;
  // Each task is one block of query rows of one head: its two products and softmax run on one
  // thread, so the pool splits the whole operator instead of each small product in turn. Each
  // thread keeps its scores in its own slot of the context's scratch.
  const std::int64_t blocks = (L + kRowsPerTask - 1) / kRowsPerTask;
  const std::int64_t tasks = batches * blocks;
  const std::int64_t slots = std::min<std::int64_t>(tasks, context.pool.threadCount());
  // A relative-position term is computed per block too: its rows times the S + rows − 1
  // positions they read (from a panel boundary on, when packed), each row then reading its own
  // diagonal.
  const std::int64_t panel = PackedMatrix::kPanelColumns;
  const std::int64_t shiftStride = S + kRowsPerTask + 2 * panel;
  const std::int64_t slotSize = std::min(L, kRowsPerTask) * (S + (shift ? shiftStride : 0));
  const std::int64_t positionBatches = positions ? positions->count() / (P * E) : 0;
  const std::int64_t positionSize = packed ? packedSize(E, P) : 0;
  const std::int64_t packedFloats =
      batches * (keySize + valueSize) + positionBatches * positionSize;
  context.scratch.resize(static_cast<std::size_t>(packedFloats + slots * slotSize));
  float* keys = context.scratch.data();
  float* values = keys + batches * keySize;
  float* packedPositions = values + batches * valueSize;
  if (packed) {
    context.pool.parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        packColumns(k.f.data() + keyRows.at(b, 0), S, E, keyRows.stride(), keys + b * keySize);
        packRows(v.f.data() + valueRows.at(b, 0), S, EV, valueRows.stride(),
                 values + b * valueSize);
      }
    });
    context.pool.parallelFor(positionBatches, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        packColumns(positions->f.data() + b * P * E, P, E, E, packedPositions + b * positionSize);
      }
    });
  }
  claimParts(context.pool, tasks, [&](std::int64_t task, std::int64_t slot) {
    float* scores = context.scratch.data() + packedFloats + slot * slotSize;
    const std::int64_t b = task / blocks;
    const std::int64_t first = task % blocks * kRowsPerTask;
    const std::int64_t rows = std::min(kRowsPerTask, L - first);
    const float* query = q.f.data() + queryRows.at(b, first);
    float* result = y.f.data() + resultRows.at(b, first);
    if (packed) {
      packedGemm(rows, query, queryRows.stride(), {keys + b * keySize, E, S}, scores, S, {}, false);
    } else {
      gemm({rows, S, E, false, true}, query, queryRows.stride(), k.f.data() + keyRows.at(b, 0),
           keyRows.stride(), 0.0f, scores, S, context.reference);
    }
    ShiftedProducts shifted;
    if (shift) {
      float* products = scores + rows * S;
      const std::int64_t from = L - first - rows;
      // Which position matrix the block reads: its leading index, broadcast.
      const std::int64_t at = rowOffset(positionStrides, scoreShape, b, 0) / (P * E);
      const float* shiftQuery = shiftRows->f.data() + (b * L + first) * E;
      if (packed) {
        const std::int64_t start = from / panel * panel;
        const std::int64_t count = std::min(P, from + S + rows - 1) - start;
        packedGemm(rows, shiftQuery, E, {packedPositions + at * positionSize + start * E, E, count},
                   products, shiftStride, {}, false);
        shifted = {products, start, shiftStride};
      } else {
        gemm({rows, S + rows - 1, E, false, true}, shiftQuery, E,
             positions->f.data() + (at * P + from) * E, E, 0.0f, products, shiftStride,
             context.reference);
        shifted = {products, from, shiftStride};
      }
    }
    for (std::int64_t l = 0; l < rows; ++l) {
      float* row = scores + l * S;
      if (a.stepwise) {
        const ShiftedProducts rowProducts{shifted.values + l * shifted.stride, shifted.first,
                                          shifted.stride};
        applyScoreSteps(a.beforeSoftmax, operands, scoreShape, b, first + l, row, S, rowProducts);
        softmaxRow(row, S, 1.0f);
        applyScoreSteps(a.afterSoftmax, operands, scoreShape, b, first + l, row, S, rowProducts);
        continue;
      }
      if (mask) {
        for (std::int64_t s = 0; s < S; ++s) {
          row[s] *= scale;
        }
        const std::int64_t rowBase = rowOffset(maskStrides, scoreShape, b, first + l);
        for (std::int64_t s = 0; s < S; ++s) {
          const std::int64_t at = rowBase + s * maskStrides[rank - 1];
          if (mask->isFloat()) {
            row[s] += mask->f[at];
          } else if (mask->i[at] == 0) {
            row[s] = -std::numeric_limits<float>::infinity();
          }
        }
      }
      // Unmasked rows are scaled as the softmax reads them.
      softmaxRow(row, S, mask ? 1.0f : scale);
    }
    if (packed) {
      packedGemm(rows, scores, S, {values + b * valueSize, S, EV}, result, resultRows.stride(), {},
                 false);
    } else {
      gemm({rows, EV, S, false, false}, scores, S, v.f.data() + valueRows.at(b, 0),
           valueRows.stride(), 0.0f, result, resultRows.stride(), context.reference);
    }
  });
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"scaled_dot_product_attention", parseAttention, attentionKernel},
});

}  // namespace

std::unique_ptr<Attributes> scaledAttention(float scale) {
  auto a = std::make_unique<AttentionAttributes>();
  a->scale = scale;
  return a;
}

std::unique_ptr<Attributes> stepwiseAttention(std::vector<ScoreStep> beforeSoftmax,
                                              std::vector<ScoreStep> afterSoftmax) {
  auto a = std::make_unique<AttentionAttributes>();
  a->stepwise = true;
  a->beforeSoftmax = std::move(beforeSoftmax);
  a->afterSoftmax = std::move(afterSoftmax);
  return a;
}

bool interleaveHeads(Attributes& attention, std::int64_t heads, Shape query, Shape key, Shape value,
                     Shape result) {
  auto* a = dynamic_cast<AttentionAttributes*>(&attention);
  if (!a || a->heads != 0 || heads <= 0) {
    return false;
  }
  a->heads = heads;
  a->query = std::move(query);
  a->key = std::move(key);
  a->value = std::move(value);
  a->result = std::move(result);
  return true;
}

std::span<const OperatorEntry> attentionOperators() {
  return kTable;
}

}  // namespace modelruntime
