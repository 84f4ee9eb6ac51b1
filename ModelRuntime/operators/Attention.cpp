#include "ModelRuntime/operators/Attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Gemm.h"
#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

// A multiple of the packed product's six-row blocks.
constexpr std::int64_t kRowsPerTask = 30;

struct AttentionAttributes : Attributes {
  std::optional<float> scale;  // 1/sqrt(E) when none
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
  const Tensor& q = *in[0];
  const Tensor& k = *in[1];
  const Tensor& v = *in[2];
  const Tensor* mask = in[3];
  const std::size_t rank = q.shape.size();
  if (rank < 3 || k.shape.size() != rank || v.shape.size() != rank ||
      !std::equal(q.shape.begin(), q.shape.end() - 2, k.shape.begin()) ||
      !std::equal(q.shape.begin(), q.shape.end() - 2, v.shape.begin()) ||
      q.shape.back() != k.shape.back() || k.shape[rank - 2] != v.shape[rank - 2]) {
    kernelFail("scaled_dot_product_attention", "query, key and value do not fit");
  }
  const std::int64_t L = q.shape[rank - 2];
  const std::int64_t E = q.shape.back();
  const std::int64_t S = k.shape[rank - 2];
  const std::int64_t EV = v.shape.back();
  Shape scoreShape(q.shape.begin(), q.shape.end() - 1);
  scoreShape.push_back(S);
  if (mask && broadcastShapes(mask->shape, scoreShape) != scoreShape) {
    kernelFail("scaled_dot_product_attention", "mask does not broadcast to the scores");
  }
  Shape shape = q.shape;
  shape.back() = EV;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  const std::int64_t batches = elementCount(Shape(q.shape.begin(), q.shape.end() - 2));
  const float scale = static_cast<const AttentionAttributes&>(attributes)
                          .scale.value_or(1.0f / std::sqrt(static_cast<float>(E)));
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
  const std::int64_t slotSize = std::min(L, kRowsPerTask) * S;
  const std::int64_t packedFloats = batches * (keySize + valueSize);
  context.scratch.resize(static_cast<std::size_t>(packedFloats + slots * slotSize));
  float* keys = context.scratch.data();
  float* values = keys + batches * keySize;
  if (packed) {
    context.pool.parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        packColumns(k.f.data() + b * S * E, S, E, E, keys + b * keySize);
        packRows(v.f.data() + b * S * EV, S, EV, EV, values + b * valueSize);
      }
    });
  }
  claimParts(context.pool, tasks, [&](std::int64_t task, std::int64_t slot) {
    float* scores = context.scratch.data() + packedFloats + slot * slotSize;
    const std::int64_t b = task / blocks;
    const std::int64_t first = task % blocks * kRowsPerTask;
    const std::int64_t rows = std::min(kRowsPerTask, L - first);
    const float* query = q.f.data() + (b * L + first) * E;
    float* result = y.f.data() + (b * L + first) * EV;
    if (packed) {
      packedGemm(rows, query, E, {keys + b * keySize, E, S}, scores, S, {}, false);
    } else {
      gemm({rows, S, E, false, true}, query, E, k.f.data() + b * S * E, E, 0.0f, scores, S,
           context.reference);
    }
    std::int64_t maskBase = 0;
    if (mask) {
      std::int64_t rest = b;
      for (std::size_t axis = rank - 2; axis-- > 0;) {
        maskBase += (rest % scoreShape[axis]) * maskStrides[axis];
        rest /= scoreShape[axis];
      }
    }
    for (std::int64_t l = 0; l < rows; ++l) {
      float* row = scores + l * S;
      for (std::int64_t s = 0; s < S; ++s) {
        row[s] *= scale;
      }
      if (mask) {
        const std::int64_t rowBase = maskBase + (first + l) * maskStrides[rank - 2];
        for (std::int64_t s = 0; s < S; ++s) {
          const std::int64_t at = rowBase + s * maskStrides[rank - 1];
          if (mask->isFloat()) {
            row[s] += mask->f[at];
          } else if (mask->i[at] == 0) {
            row[s] = -std::numeric_limits<float>::infinity();
          }
        }
      }
      softmaxRow(row, S);
    }
    if (packed) {
      packedGemm(rows, scores, S, {values + b * valueSize, S, EV}, result, EV, {}, false);
    } else {
      gemm({rows, EV, S, false, false}, scores, S, v.f.data() + b * S * EV, EV, 0.0f, result, EV,
           context.reference);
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

std::span<const OperatorEntry> attentionOperators() {
  return kTable;
}

}  // namespace modelruntime
