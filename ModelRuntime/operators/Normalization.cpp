/*
 * Implements five normalisation operators as parser and kernel pairs gathered in one table, which
 * normalizationOperators exposes. Each parser declares the node's inputs in a fixed order, so
 * kernels read x from in[0] and the optional tensors from the slots after it. The parser also
 * fills an attribute struct that the kernel casts back. layer_norm and instance_norm share
 * normalizeSlices, which splits the axes into outer slices and inner normalised coordinates and
 * runs the slices in parallel on the context's pool. batch_norm applies stored per-channel
 * statistics instead of computing them, and every kernel resizes its output to x's shape as fp32
 * before writing.
 */
#include "ModelRuntime/operators/Normalization.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

// Shared by layer_norm, batch_norm, instance_norm and l2_norm; only layer_norm reads axes and
// allAxes, and the others use epsilon alone.
struct NormAttributes : Attributes {
  std::vector<std::int64_t> axes;  // layer_norm only; empty means all axes
  // True when the node has no "axes" parameter; layerNormKernel then starts every axis flag as
  // normalised.
  bool allAxes = true;
  float epsilon = 1e-5f;
};

// Inputs are declared as x, gamma, beta, so layerNormKernel finds gamma at in[1] and beta at
// in[2]; normalizeSlices accepts either as null.
std::unique_ptr<Attributes> parseLayerNorm(NodeBuilder& node) {
  node.input("x");
  node.input("gamma", false);
  node.input("beta", false);
  auto a = std::make_unique<NormAttributes>();
  // The presence of "axes", not its contents, chooses between normalising all axes and only the
  // listed ones.
  a->allAxes = !node.has("axes");
  if (!a->allAxes) {
    a->axes = node.intsParam("axes");
  }
  a->epsilon = node.floatParam("epsilon", 1e-5f);
  return a;
}

// Declares x, mean, variance, gamma, beta for both batch_norm and instance_norm, so gamma and beta
// sit at in[3] and in[4] in either kernel; mean and variance are passed true only when the op type
// is batch_norm.
std::unique_ptr<Attributes> parseChannelNorm(NodeBuilder& node) {
  node.input("x");
  node.input("mean", node.opType() == "batch_norm");
  node.input("variance", node.opType() == "batch_norm");
  node.input("gamma", false);
  node.input("beta", false);
  auto a = std::make_unique<NormAttributes>();
  a->epsilon = node.floatParam("epsilon", 1e-5f);
  return a;
}

// Normalises every slice of `x` over the axes in `normalized` (a mask), then applies the affine
// parameters indexed by the position within the normalized axes.
void normalizeSlices(const Tensor& x, const AxisFlags& normalized, float epsilon,
                     const Tensor* gamma, const Tensor* beta, Tensor& y, ExecContext& context) {
  const std::size_t rank = x.shape.size();
  // Move the normalised axes last (logically) by enumerating slice and inner coordinates.
  Strides strides(rank, 1);
  // Row-major strides of x, built from the last axis backwards; shape [2,3,4] gives strides
  // [12,4,1].
  for (std::size_t k = rank; k-- > 1;) {
    strides[k - 1] = strides[k] * x.shape[k];
  }
  Shape outerDims, innerDims;
  Strides outerStrides, innerStrides;
  // Splits the axes, in order, into outer ones (one slice per coordinate) and inner normalised
  // ones; for shape [2,3,4] with only axis 2 normalised, outerDims is [2,3] with strides [12,4]
  // and innerDims is [4] with stride [1].
  for (std::size_t k = 0; k < rank; ++k) {
    (normalized[k] ? innerDims : outerDims).push_back(x.shape[k]);
    (normalized[k] ? innerStrides : outerStrides).push_back(strides[k]);
  }
  const std::int64_t innerCount = elementCount(innerDims);
  const std::int64_t outerCount = elementCount(outerDims);
  // gamma and beta are indexed by the inner position i, so each must hold exactly one value per
  // normalised element.
  if ((gamma && gamma->count() != innerCount) || (beta && beta->count() != innerCount)) {
    kernelFail("layer_norm", "gamma/beta do not match the normalised shape");
  }
  // Turns a flat index over dims into an element offset, peeling the last dimension first; with
  // outerDims [2,3] and strides [12,4], index 5 gives 2*4 + 1*12 = 20.
  auto offsetOf = [](std::int64_t index, const Shape& dims, const Strides& st) {
    std::int64_t offset = 0;
    for (std::size_t k = dims.size(); k-- > 0;) {
      offset += (index % dims[k]) * st[k];
      index /= dims[k];
    }
    return offset;
  };
  // A single normalised axis with stride 1 makes every slice a contiguous run starting at base,
  // which layerNormRow takes directly.
  if (innerDims.size() == 1 && innerStrides[0] == 1) {
    // Rows along the last axis: the common case, one vectorised row at a time.
    context.pool.parallelFor(outerCount, 4, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t o = begin; o < end; ++o) {
        const std::int64_t base = offsetOf(o, outerDims, outerStrides);
        layerNormRow(x.f.data() + base, y.f.data() + base, innerCount, epsilon,
                     gamma ? gamma->f.data() : nullptr, beta ? beta->f.data() : nullptr);
      }
    });
    return;
  }
  context.pool.parallelFor(outerCount, 4, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t o = begin; o < end; ++o) {
      const std::int64_t base = offsetOf(o, outerDims, outerStrides);
      // A lone contiguous inner axis lets the loops use i as the offset; otherwise each inner
      // index is mapped through offsetOf.
      const bool contiguous = innerDims.empty() || innerStrides.back() == 1;
      // Statistics accumulate in double over two passes: the mean first, then squared deviations
      // from it.
      double sum = 0;
      double squares = 0;
      for (std::int64_t i = 0; i < innerCount; ++i) {
        const std::int64_t at =
            base + (contiguous && innerDims.size() == 1 ? i : offsetOf(i, innerDims, innerStrides));
        sum += x.f[at];
      }
      // With no inner elements the mean and variance fall back to 0 instead of dividing by zero.
      const double mean = innerCount ? sum / innerCount : 0;
      for (std::int64_t i = 0; i < innerCount; ++i) {
        const std::int64_t at =
            base + (contiguous && innerDims.size() == 1 ? i : offsetOf(i, innerDims, innerStrides));
        const double d = x.f[at] - mean;
        squares += d * d;
      }
      // Population variance (divided by innerCount), with epsilon added before the square root.
      const double scale = 1.0 / std::sqrt((innerCount ? squares / innerCount : 0) + epsilon);
      for (std::int64_t i = 0; i < innerCount; ++i) {
        const std::int64_t at =
            base + (contiguous && innerDims.size() == 1 ? i : offsetOf(i, innerDims, innerStrides));
        double v = (x.f[at] - mean) * scale;
        if (gamma) {
          v *= gamma->f[i];
        }
        if (beta) {
          v += beta->f[i];
        }
        y.f[at] = static_cast<float>(v);
      }
    }
  });
}

void layerNormKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext& context) {
  const auto& a = static_cast<const NormAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  // With no axes given, every flag starts true; otherwise all start false and only the listed
  // axes, mapped through normalizeAxis with the rank, are set, so a repeated axis changes nothing.
  AxisFlags normalized(x.shape.size(), a.allAxes);
  for (std::int64_t axis : a.axes) {
    normalized[normalizeAxis(axis, rank)] = true;
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  normalizeSlices(x, normalized, a.epsilon, in[1], in[2], y, context);
}

void instanceNormKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                        ExecContext& context) {
  const auto& a = static_cast<const NormAttributes&>(attributes);
  const Tensor& x = *in[0];
  // Axes 0 and 1 are batch and channel, and at least one axis after them must remain to normalise.
  if (x.shape.size() < 3) {
    kernelFail("instance_norm", "x must have rank 3 or more");
  }
  // Normalises each (batch, channel) plane over the remaining axes with no affine terms; the
  // per-channel scale and shift come in a second pass, since normalizeSlices indexes gamma by
  // position inside the plane.
  AxisFlags normalized(x.shape.size(), true);
  normalized[0] = normalized[1] = false;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  normalizeSlices(x, normalized, a.epsilon, nullptr, nullptr, y, context);
  const Tensor* gamma = in[3];
  const Tensor* beta = in[4];
  const std::int64_t channels = x.shape[1];
  if ((gamma && gamma->count() != channels) || (beta && beta->count() != channels)) {
    kernelFail("instance_norm", "gamma/beta do not match the channels");
  }
  // Elements per plane; y is row-major, so plane p starts at p * inner and has channel p %
  // channels. For shape [2,3,4,4], inner is 16 and plane 4 is batch 1, channel 1.
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + 2, x.shape.end()));
  context.pool.parallelFor(x.shape[0] * channels, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t plane = begin; plane < end; ++plane) {
      const std::int64_t c = plane % channels;
      const float scale = gamma ? gamma->f[c] : 1.0f;
      const float shift = beta ? beta->f[c] : 0.0f;
      float* values = y.f.data() + plane * inner;
      for (std::int64_t k = 0; k < inner; ++k) {
        values[k] = values[k] * scale + shift;
      }
    }
  });
}

void batchNormKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext& context) {
  const auto& a = static_cast<const NormAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& mean = *in[1];
  const Tensor& variance = *in[2];
  const Tensor* gamma = in[3];
  const Tensor* beta = in[4];
  if (x.shape.size() < 2) {
    kernelFail("batch_norm", "x must have a channel axis");
  }
  const std::int64_t channels = x.shape[1];
  // mean and variance must hold one value per channel, as must gamma and beta when present.
  if (mean.count() != channels || variance.count() != channels ||
      (gamma && gamma->count() != channels) || (beta && beta->count() != channels)) {
    kernelFail("batch_norm", "parameters do not match the channels");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + 2, x.shape.end()));
  // An empty x or trailing axis leaves y sized but unwritten, and keeps inner out of the divisions
  // below.
  if (inner == 0 || x.count() == 0) {
    return;
  }
  // One (batch, channel) row at a time, its scale worked out once.
  context.pool.parallelFor(x.count() / inner, std::max<std::int64_t>(1, 8192 / inner),
                           [&](std::int64_t begin, std::int64_t end) {
                             // Rows are (batch, channel) pairs, r = n * C + c, in tasks of about
                             // 8192 elements: inner 64 gives 128 rows per task, and inner above
                             // 8192 gives 1.
                             for (std::int64_t r = begin; r < end; ++r) {
                               const std::int64_t c = r % channels;
                               // gamma / sqrt(variance + epsilon) is worked out once per row
                               // rather than per element.
                               const float scale = (gamma ? gamma->f[c] : 1.0f) /
                                                   std::sqrt(variance.f[c] + a.epsilon);
                               const float shift = beta ? beta->f[c] : 0.0f;
                               const float* from = x.f.data() + r * inner;
                               float* to = y.f.data() + r * inner;
                               for (std::int64_t k = 0; k < inner; ++k) {
                                 to[k] = (from[k] - mean.f[c]) * scale + shift;
                               }
                             }
                           });
}

// Only x is declared, and the default epsilon is 1e-6 rather than the 1e-5 of the other parsers.
std::unique_ptr<Attributes> parseL2Norm(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<NormAttributes>();
  a->epsilon = node.floatParam("epsilon", 1e-6f);
  return a;
}

void l2NormKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const NormAttributes&>(attributes);
  const Tensor& x = *in[0];
  if (x.shape.size() < 3) {
    kernelFail("l2_norm", "x must have rank 3 or more");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  // The last three axes form each normalised block; for [2,3,4,5] that is 2 contiguous blocks of
  // 60 elements.
  const std::int64_t inner =
      x.shape[x.shape.size() - 1] * x.shape[x.shape.size() - 2] * x.shape[x.shape.size() - 3];
  // The inner > 0 test keeps the loop from never advancing when a trailing axis has length 0.
  for (std::int64_t base = 0; inner > 0 && base < x.count(); base += inner) {
    double sum = 0;
    for (std::int64_t k = 0; k < inner; ++k) {
      sum += static_cast<double>(x.f[base + k]) * x.f[base + k];
    }
    // Epsilon goes inside the root with the sum of squares, so an all-zero block stays zero.
    const double scale = 1.0 / std::sqrt(sum + a.epsilon);
    for (std::int64_t k = 0; k < inner; ++k) {
      y.f[base + k] = static_cast<float>(x.f[base + k] * scale);
    }
  }
}

// size is the channel window width; the kernel computes y = x / (k + alpha / size * sum of squares
// in the window)^beta.
struct LrnAttributes : Attributes {
  std::int64_t size = 1;
  float alpha = 1e-4f;
  float beta = 0.75f;
  float k = 1.0f;
};

std::unique_ptr<Attributes> parseLrn(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<LrnAttributes>();
  a->size = node.intParam("size");
  a->alpha = node.floatParam("alpha", 1e-4f);
  a->beta = node.floatParam("beta", 0.75f);
  a->k = node.floatParam("k", 1.0f);
  // Keeps size at least 1 for the window bounds and for the alpha / size divisor.
  if (a->size < 1) {
    node.fail("size must be positive");
  }
  return a;
}

// Window of channels [c - (size - 1) / 2, c + size / 2], clipped to the channel range.
void lrnKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const LrnAttributes&>(attributes);
  const Tensor& x = *in[0];
  if (x.shape.size() < 3) {
    kernelFail("local_response_norm", "x must be [N, C, ...]");
  }
  const std::int64_t channels = x.shape[1];
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + 2, x.shape.end()));
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  for (std::int64_t k = 0; k < x.count(); ++k) {
    // For layout [N, C, inner], k / inner is n * C + c, and base is the same spatial position at
    // channel 0 of that batch; with C=3, inner=4 and k=21, c is 2 and base is 13.
    const std::int64_t c = (k / inner) % channels;
    const std::int64_t base = k - c * inner;
    double sum = 0;
    // Size 5 spans c-2 to c+2 and size 4 spans c-1 to c+2, clipped to 0 and channels-1.
    for (std::int64_t j = std::max<std::int64_t>(0, c - (a.size - 1) / 2);
         j <= std::min(channels - 1, c + a.size / 2); ++j) {
      const double v = x.f[base + j * inner];
      sum += v * v;
    }
    y.f[k] = static_cast<float>(x.f[k] / std::pow(a.k + a.alpha / a.size * sum, a.beta));
  }
}

// batch_norm and instance_norm share parseChannelNorm; each entry pairs an operator name with its
// parser and kernel.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"local_response_norm", parseLrn, lrnKernel},
    {"layer_norm", parseLayerNorm, layerNormKernel},
    {"batch_norm", parseChannelNorm, batchNormKernel},
    {"instance_norm", parseChannelNorm, instanceNormKernel},
    {"l2_norm", parseL2Norm, l2NormKernel},
});

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const OperatorEntry> normalizationOperators() {
  return kTable;
}

}  // namespace modelruntime
