#include "ModelRuntime/operators/Attention.h"

#include <array>
#include <cmath>
#include <limits>

#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

namespace {

std::unique_ptr<Attributes> parseAttention(NodeBuilder& node) {
  node.input("query");
  node.input("key");
  node.input("value");
  node.input("attn_mask", false);
  return std::make_unique<NoAttributes>();
}

void attentionKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext& context) {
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
  context.scratch.resize(static_cast<std::size_t>(L * S));
  float* scores = context.scratch.data();
  const float scale = 1.0f / std::sqrt(static_cast<float>(E));
  const auto maskStrides = mask ? broadcastStrides(mask->shape, scoreShape) : Strides();
  for (std::int64_t b = 0; b < batches; ++b) {
    parallelGemm({L, S, E, false, true}, q.f.data() + b * L * E, E, k.f.data() + b * S * E, E, 0.0f,
                 scores, S, context.reference, context.pool);
    std::int64_t maskBase = 0;
    if (mask) {
      std::int64_t rest = b;
      for (std::size_t axis = rank - 2; axis-- > 0;) {
        maskBase += (rest % scoreShape[axis]) * maskStrides[axis];
        rest /= scoreShape[axis];
      }
    }
    for (std::int64_t l = 0; l < L; ++l) {
      float* row = scores + l * S;
      float top = -std::numeric_limits<float>::infinity();
      for (std::int64_t s = 0; s < S; ++s) {
        row[s] *= scale;
        if (mask) {
          const std::int64_t at = maskBase + l * maskStrides[rank - 2] + s * maskStrides[rank - 1];
          if (mask->isFloat()) {
            row[s] += mask->f[at];
          } else if (mask->i[at] == 0) {
            row[s] = -std::numeric_limits<float>::infinity();
          }
        }
        top = std::fmax(top, row[s]);
      }
      float sum = 0;
      for (std::int64_t s = 0; s < S; ++s) {
        row[s] = std::exp(row[s] - top);
        sum += row[s];
      }
      for (std::int64_t s = 0; s < S; ++s) {
        row[s] /= sum;
      }
    }
    parallelGemm({L, EV, S, false, false}, scores, S, v.f.data() + b * S * EV, EV, 0.0f,
                 y.f.data() + b * L * EV, EV, context.reference, context.pool);
  }
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"scaled_dot_product_attention", parseAttention, attentionKernel},
});

}  // namespace

std::span<const OperatorEntry> attentionOperators() {
  return kTable;
}

}  // namespace modelruntime
