#include "ModelRuntime/operators/Convolution.h"

#include <immintrin.h>

#include <array>

#include "ModelRuntime/operators/Gemm.h"
#include "ModelRuntime/operators/PackedConvolution.h"

namespace modelruntime {

SpatialPadding resolvePadding(const std::string& padType, const std::vector<std::int64_t>& pad,
                              const Shape& input, const Dims& kernel, const Dims& strides,
                              const Dims& dilations) {
  const std::size_t s = kernel.size();
  SpatialPadding result{Dims(s, 0), Dims(s, 0)};
  for (std::size_t i = 0; i < s; ++i) {
    const std::int64_t effective = (kernel[i] - 1) * dilations[i] + 1;
    if (padType == "custom") {
      result.before[i] = pad.size() == 2 * s ? pad[2 * i] : 0;
      result.after[i] = pad.size() == 2 * s ? pad[2 * i + 1] : 0;
    } else if (padType == "same" || padType == "same_lower") {
      const std::int64_t outSize = (input[i] + strides[i] - 1) / strides[i];
      const std::int64_t total =
          std::max<std::int64_t>(0, (outSize - 1) * strides[i] + effective - input[i]);
      const std::int64_t small = total / 2;
      result.before[i] = padType == "same" ? small : total - small;
      result.after[i] = total - result.before[i];
    }
  }
  return result;
}

WindowAttributes parseWindow(NodeBuilder& node, std::size_t spatialRank) {
  WindowAttributes a;
  const std::vector<std::int64_t> ones(spatialRank, 1);
  a.padType = node.stringParam("pad_type", std::string("valid"));
  if (a.padType != "valid" && a.padType != "custom" && a.padType != "same" &&
      a.padType != "same_lower") {
    node.fail("unknown pad_type '" + a.padType + "'");
  }
  a.pad = node.intsParam("pad", std::vector<std::int64_t>(2 * spatialRank, 0));
  a.strides = node.intsParam("strides", ones);
  a.dilations = node.intsParam("dilations", ones);
  a.groups = node.intParam("groups", 1);
  if (a.strides.size() != spatialRank || a.dilations.size() != spatialRank ||
      (a.padType == "custom" && a.pad.size() != 2 * spatialRank)) {
    node.fail("strides, dilations and pad must match the " + std::to_string(spatialRank) +
              " spatial dimensions");
  }
  for (std::size_t i = 0; i < spatialRank; ++i) {
    if (a.strides[i] < 1 || a.dilations[i] < 1) {
      node.fail("strides and dilations must be positive");
    }
  }
  for (std::int64_t p : a.pad) {
    if (p < 0) {
      node.fail("padding must not be negative");
    }
  }
  if (a.groups < 1) {
    node.fail("groups must be positive");
  }
  return a;
}

namespace {

// Declares x; returns its number of spatial dimensions. Weight and bias follow.
std::size_t convInputs(NodeBuilder& node) {
  node.input("x");
  const TypeSpec& x = node.typeOf("x");
  if (x.dims.size() < 3 || x.dims.size() > 5) {
    node.fail("x must have 1 to 3 spatial dimensions");
  }
  return x.dims.size() - 2;
}

struct ConvAttributes : WindowAttributes {
  // A constant weight taken once at load (where the CPU runs the packed product in fp32); the
  // plan then keeps no copy of it. One-tap, one-group weights stay as their output channels'
  // rows, the left factor of a packed product with the input packed per call: each weight row
  // then stays in cache across many positions.
  PackedConvWeights packed;
  std::vector<float> pointwise;
  Shape weightShape;
};

std::unique_ptr<Attributes> parseConv(NodeBuilder& node) {
  auto a = std::make_unique<ConvAttributes>();
  const std::size_t spatialRank = convInputs(node);
  static_cast<WindowAttributes&>(*a) = parseWindow(node, spatialRank);
  const Tensor* weight = node.packableWeight("weight", spatialRank + 2);
  // Depthwise convolutions (one input channel per group) keep their direct kernel.
  const bool oneTap = weight && weight->count() == weight->shape[0] * weight->shape[1];
  if (weight && a->groups == 1 && oneTap) {
    a->pointwise = weight->f;
    a->weightShape = weight->shape;
    node.omitInput("weight");
  } else if (weight && weight->shape[0] % a->groups == 0 &&
             (a->groups == 1 || weight->shape[1] > 1)) {
    packConvWeights(weight->f.data(), weight->shape[0], a->groups,
                    weight->count() / weight->shape[0], a->packed);
    a->weightShape = weight->shape;
    node.omitInput("weight");
  } else {
    node.input("weight");
  }
  node.input("bias", false);
  return a;
}

ConvGeometry geometry(const Tensor& x, const Shape& w, const WindowAttributes& a) {
  const std::size_t s = x.shape.size() >= 3 ? x.shape.size() - 2 : 0;
  if (s < 1 || s > 3 || w.size() != x.shape.size() || a.strides.size() != s) {
    kernelFail("conv", "x " + shapeText(x.shape) + " and weight " + shapeText(w) + " do not fit");
  }
  ConvGeometry g;
  g.batch = x.shape[0];
  g.inChannels = x.shape[1];
  g.outChannels = w[0];
  g.groups = a.groups;
  if (g.inChannels % g.groups != 0 || g.outChannels % g.groups != 0 ||
      w[1] != g.inChannels / g.groups) {
    kernelFail("conv", "channels do not fit groups");
  }
  const Shape spatial(x.shape.begin() + 2, x.shape.end());
  const Dims kernel(w.begin() + 2, w.end());
  const SpatialPadding padding =
      resolvePadding(a.padType, a.pad, spatial, kernel, a.strides, a.dilations);
  for (std::size_t i = 0; i < s; ++i) {
    const std::size_t slot = 3 - s + i;
    g.in[slot] = spatial[i];
    g.kernel[slot] = kernel[i];
    g.stride[slot] = a.strides[i];
    g.dilation[slot] = a.dilations[i];
    g.padBefore[slot] = padding.before[i];
    const std::int64_t effective = (kernel[i] - 1) * a.dilations[i] + 1;
    const std::int64_t span = spatial[i] + padding.before[i] + padding.after[i] - effective;
    if (span < 0) {
      kernelFail("conv", "kernel larger than the padded input");
    }
    g.out[slot] = span / a.strides[i] + 1;
  }
  return g;
}

Shape outputShape(const Tensor& x, const ConvGeometry& g) {
  Shape shape{g.batch, g.outChannels};
  const std::size_t s = x.shape.size() - 2;
  for (std::size_t i = 0; i < s; ++i) {
    shape.push_back(g.out[3 - s + i]);
  }
  return shape;
}

// Input position of output `o` and kernel tap `k` on one axis, or -1 when in the padding.
inline std::int64_t sourceIndex(const ConvGeometry& g, int axis, std::int64_t o, std::int64_t k) {
  const std::int64_t p = o * g.stride[axis] + k * g.dilation[axis] - g.padBefore[axis];
  return (p < 0 || p >= g.in[axis]) ? -1 : p;
}

// y[i] += weight · x[i] for i < n, rounded as a separate multiply and add.
__attribute__((target("avx2"))) void addScaledAvx2(float weight, const float* x, float* y,
                                                   std::int64_t n) {
  const __m256 w = _mm256_set1_ps(weight);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(
        y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_mul_ps(w, _mm256_loadu_ps(x + i))));
  }
  for (; i < n; ++i) {
    y[i] += weight * x[i];
  }
}

// One (batch, channel) plane convolved with one kernel, accumulated into `y`.
void accumulatePlane(const ConvGeometry& g, const float* x, const float* w, float* y) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
    for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
      for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
        const float weight = w[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
        for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
          const std::int64_t i0 = sourceIndex(g, 0, o0, k0);
          for (std::int64_t o1 = 0; o1 < g.out[1] && i0 >= 0; ++o1) {
            const std::int64_t i1 = sourceIndex(g, 1, o1, k1);
            if (i1 < 0) {
              continue;
            }
            const float* row = x + (i0 * g.in[1] + i1) * g.in[2];
            float* outRow = y + (o0 * g.out[1] + o1) * g.out[2];
            // Along the last axis only the outputs whose tap lies in the input, with no test
            // per output, so that the loop vectorises.
            const std::int64_t offset = k2 * g.dilation[2] - g.padBefore[2];
            const std::int64_t stride = g.stride[2];
            const std::int64_t first = offset >= 0 ? 0 : (stride - 1 - offset) / stride;
            const std::int64_t top = g.in[2] - 1 - offset;
            const std::int64_t last = top < 0 ? 0 : std::min(g.out[2], top / stride + 1);
            if (stride == 1 && avx2) {
              addScaledAvx2(weight, row + first + offset, outRow + first, last - first);
              continue;
            }
            for (std::int64_t o2 = first; o2 < last; ++o2) {
              outRow[o2] += weight * row[o2 * stride + offset];
            }
          }
        }
      }
    }
  }
}

// The rows of input channels [first, last): one row per (channel, kernel tap).
void im2col(const ConvGeometry& g, const float* x, std::int64_t first, std::int64_t last,
            float* col) {
  const std::int64_t outSize = g.outSize();
  std::int64_t row = first * g.kernelSize();
  for (std::int64_t c = first; c < last; ++c) {
    const float* plane = x + c * g.inSize();
    for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
      for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
        for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2, ++row) {
          float* dst = col + row * outSize;
          for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
            const std::int64_t i0 = sourceIndex(g, 0, o0, k0);
            for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
              const std::int64_t i1 = sourceIndex(g, 1, o1, k1);
              for (std::int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                const std::int64_t i2 = sourceIndex(g, 2, o2, k2);
                *dst++ =
                    (i0 < 0 || i1 < 0 || i2 < 0) ? 0.0f : plane[(i0 * g.in[1] + i1) * g.in[2] + i2];
              }
            }
          }
        }
      }
    }
  }
}

bool isPointwise(const ConvGeometry& g) {
  for (int a = 0; a < 3; ++a) {
    if (g.kernel[a] != 1 || g.stride[a] != 1 || g.padBefore[a] != 0 || g.in[a] != g.out[a]) {
      return false;
    }
  }
  return true;
}

// Panels [begin, end) of the one-tap input of batch item `x` as the packed product reads it:
// output position o of input channel c reads x[c][source[o]], or 0 where source[o] < 0 (padding).
// Without `source` the positions are the input's own.
void packOneTapInput(const ConvGeometry& g, const float* x, const std::int64_t* source,
                     std::int64_t begin, std::int64_t end, float* to) {
  constexpr std::int64_t kPanel = PackedMatrix::kPanelColumns;
  const std::int64_t k = g.inChannels;
  const std::int64_t n = g.outSize();
  for (std::int64_t panel = begin; panel < end; ++panel) {
    const std::int64_t first = panel * kPanel;
    const std::int64_t columns = std::min(kPanel, n - first);
    float* packed = to + first * k;
    if (!source) {
      packRows(x + first, k, columns, n, packed);
      continue;
    }
    for (std::int64_t c = 0; c < k; ++c) {
      const float* plane = x + c * g.inSize();
      for (std::int64_t j = 0; j < kPanel; ++j) {
        const std::int64_t at = j < columns ? source[first + j] : -1;
        packed[c * kPanel + j] = at < 0 ? 0.0f : plane[at];
      }
    }
  }
}

// y = w · x (+ bias per output channel) for a one-tap weight, each batch item in turn: the input
// packed per call into the panels the packed product reads, w (outChannels × inChannels) read
// in place. Strides and padding only change which input each output position packs.
void oneTapProduct(const ConvGeometry& g, const float* x, const float* w, const float* bias,
                   float* y, ExecContext& context) {
  constexpr std::int64_t kPanel = PackedMatrix::kPanelColumns;
  const std::int64_t k = g.inChannels;
  const std::int64_t n = g.outSize();
  const std::int64_t panels = (n + kPanel - 1) / kPanel;
  const bool direct = isPointwise(g);
  context.indexScratch.resize(static_cast<std::size_t>(direct ? 0 : n));
  std::int64_t* source = direct ? nullptr : context.indexScratch.data();
  for (std::int64_t o = 0; !direct && o < n; ++o) {
    const std::int64_t i0 = sourceIndex(g, 0, o / (g.out[1] * g.out[2]), 0);
    const std::int64_t i1 = sourceIndex(g, 1, o / g.out[2] % g.out[1], 0);
    const std::int64_t i2 = sourceIndex(g, 2, o % g.out[2], 0);
    source[o] = i0 < 0 || i1 < 0 || i2 < 0 ? -1 : (i0 * g.in[1] + i1) * g.in[2] + i2;
  }
  context.scratch.resize(static_cast<std::size_t>(packedSize(k, n)));
  float* packed = context.scratch.data();
  for (std::int64_t item = 0; item < g.batch; ++item) {
    const float* xi = x + item * k * g.inSize();
    float* yi = y + item * g.outChannels * n;
    context.pool.parallelFor(panels, 1, [&](std::int64_t begin, std::int64_t end) {
      packOneTapInput(g, xi, source, begin, end, packed);
    });
    parallelGemm(g.outChannels, w, k, PackedView{packed, k, n}, yi, n, {}, false, context.pool);
    if (bias) {
      context.pool.parallelFor(g.outChannels, 8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t o = begin; o < end; ++o) {
          for (std::int64_t j = 0; j < n; ++j) {
            yi[o * n + j] += bias[o];
          }
        }
      });
    }
  }
}

void convKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                ExecContext& context) {
  const auto& a = static_cast<const ConvAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor* w = in[1];
  const Tensor* bias = in[2];
  const ConvGeometry g = geometry(x, w ? w->shape : a.weightShape, a);
  if (bias && bias->count() != g.outChannels) {
    kernelFail("conv", "bias length does not match the output channels");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, outputShape(x, g));
  if (!w && !context.reference && a.pointwise.empty()) {
    packedConvolution(g, x.f.data(), a.packed, bias ? bias->f.data() : nullptr, y.f.data(),
                      context.pool, context.scratch, context.indexScratch);
    return;
  }
  if (!w && !context.reference) {
    oneTapProduct(g, x.f.data(), a.pointwise.data(), bias ? bias->f.data() : nullptr, y.f.data(),
                  context);
    return;
  }
  const float* weights = w ? w->f.data() : a.pointwise.empty() ? nullptr : a.pointwise.data();
  if (!weights) {
    context.scratch.resize(static_cast<std::size_t>(elementCount(a.weightShape)));
    unpackConvWeights(a.packed, context.scratch.data());
    weights = context.scratch.data();
  }
  const std::int64_t outSize = g.outSize();
  const std::int64_t cinG = g.inChannels / g.groups;
  const std::int64_t coutG = g.outChannels / g.groups;
  const std::int64_t planes = g.batch * g.outChannels;
  auto startPlanes = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      std::fill_n(y.f.data() + p * outSize, outSize, bias ? bias->f[p % g.outChannels] : 0.0f);
    }
  };
  const bool direct = cinG == 1 || context.reference;
  if (direct) {
    // Depthwise (and the reference path): each output plane sums its group's input planes.
    context.pool.parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
      startPlanes(begin, end);
      for (std::int64_t p = begin; p < end; ++p) {
        const std::int64_t n = p / g.outChannels;
        const std::int64_t o = p % g.outChannels;
        const std::int64_t group = o / coutG;
        for (std::int64_t c = 0; c < cinG; ++c) {
          const float* plane = x.f.data() + (n * g.inChannels + group * cinG + c) * g.inSize();
          const float* kernel = weights + (o * cinG + c) * g.kernelSize();
          accumulatePlane(g, plane, kernel, y.f.data() + p * outSize);
        }
      }
    });
    return;
  }
  startPlanes(0, planes);
  const bool pointwise = isPointwise(g);
  const std::int64_t rows = cinG * g.kernelSize();
  if (!pointwise) {
    context.scratch.resize(static_cast<std::size_t>(rows * outSize));
  }
  for (std::int64_t n = 0; n < g.batch; ++n) {
    for (std::int64_t group = 0; group < g.groups; ++group) {
      const float* src = x.f.data() + (n * g.inChannels + group * cinG) * g.inSize();
      if (!pointwise) {
        float* col = context.scratch.data();
        context.pool.parallelFor(cinG, 1, [&](std::int64_t first, std::int64_t last) {
          im2col(g, src, first, last, col);
        });
        src = col;
      }
      parallelGemm({coutG, outSize, rows, false, false}, weights + group * coutG * rows, rows, src,
                   outSize, 1.0f, y.f.data() + (n * g.outChannels + group * coutG) * outSize,
                   outSize, false, context.pool, context.precision);
    }
  }
}

struct ConvTransposeAttributes : WindowAttributes {
  std::vector<std::int64_t> outputShape;
};

std::unique_ptr<Attributes> parseConvTranspose(NodeBuilder& node) {
  auto a = std::make_unique<ConvTransposeAttributes>();
  const std::size_t spatialRank = convInputs(node);
  static_cast<WindowAttributes&>(*a) = parseWindow(node, spatialRank);
  node.input("weight");
  node.input("bias", false);
  if (node.has("output_shape")) {
    // The whole output shape, or (as some converters write it) its spatial sizes only.
    a->outputShape = node.intsParam("output_shape");
    if (a->outputShape.size() != spatialRank && a->outputShape.size() != spatialRank + 2) {
      node.fail("output_shape must list the output's spatial sizes or its whole shape");
    }
  }
  return a;
}

// Adds every input position of `source` into `y` through each kernel tap, at
// i·stride + k·dilation − before. With `kernel`, one input plane is scaled by each tap's weight;
// without, `source` holds one plane per tap, `tapStride` apart, already weighted.
void scatterTaps(const ConvGeometry& g, const float* kernel, std::int64_t tapStride,
                 const float* source, float* y) {
  std::int64_t tap = 0;
  for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
    for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
      for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2, ++tap) {
        const float weight = kernel ? kernel[tap] : 1.0f;
        const float* plane = kernel ? source : source + tap * tapStride;
        for (std::int64_t i0 = 0; i0 < g.in[0]; ++i0) {
          const std::int64_t p0 = i0 * g.stride[0] + k0 * g.dilation[0] - g.padBefore[0];
          for (std::int64_t i1 = 0; i1 < g.in[1] && p0 >= 0 && p0 < g.out[0]; ++i1) {
            const std::int64_t p1 = i1 * g.stride[1] + k1 * g.dilation[1] - g.padBefore[1];
            if (p1 < 0 || p1 >= g.out[1]) {
              continue;
            }
            const float* row = plane + (i0 * g.in[1] + i1) * g.in[2];
            float* outRow = y + (p0 * g.out[1] + p1) * g.out[2];
            for (std::int64_t i2 = 0; i2 < g.in[2]; ++i2) {
              const std::int64_t p2 = i2 * g.stride[2] + k2 * g.dilation[2] - g.padBefore[2];
              if (p2 >= 0 && p2 < g.out[2]) {
                outRow[p2] += weight * row[i2];
              }
            }
          }
        }
      }
    }
  }
}

void convTransposeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                         ExecContext& context) {
  const auto& a = static_cast<const ConvTransposeAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor* bias = in[2];
  const std::size_t s = x.shape.size() - 2;
  if (w.shape.size() != x.shape.size() || w.shape[0] != x.shape[1] || x.shape[1] % a.groups != 0) {
    kernelFail("conv_transpose", "x and weight do not fit");
  }
  const std::int64_t cinG = x.shape[1] / a.groups;
  const std::int64_t coutG = w.shape[1];
  const std::int64_t cout = coutG * a.groups;
  if (bias && bias->count() != cout) {
    kernelFail("conv_transpose", "bias length does not match the output channels");
  }
  ConvGeometry g;
  Shape shape{x.shape[0], cout};
  for (std::size_t i = 0; i < s; ++i) {
    const std::size_t slot = 3 - s + i;
    g.in[slot] = x.shape[2 + i];
    g.kernel[slot] = w.shape[2 + i];
    g.stride[slot] = a.strides[i];
    g.dilation[slot] = a.dilations[i];
    const std::int64_t effective = (g.kernel[slot] - 1) * g.dilation[slot] + 1;
    const std::int64_t natural = (g.in[slot] - 1) * g.stride[slot] + effective;
    std::int64_t before = 0;
    std::int64_t size = natural;
    if (a.padType == "custom") {
      before = a.pad[2 * i];
      size = natural - a.pad[2 * i] - a.pad[2 * i + 1];
    } else if (a.padType == "same" || a.padType == "same_lower") {
      size = g.in[slot] * g.stride[slot];
      const std::int64_t total = std::max<std::int64_t>(0, natural - size);
      before = a.padType == "same" ? total / 2 : total - total / 2;
    }
    if (!a.outputShape.empty()) {
      size = a.outputShape[a.outputShape.size() - s + i];
    }
    if (size < 0) {
      kernelFail("conv_transpose", "negative output size");
    }
    g.padBefore[slot] = before;
    g.out[slot] = size;
    shape.push_back(size);
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  const std::int64_t outSize = g.outSize();
  for (std::int64_t n = 0; n < x.shape[0]; ++n) {
    for (std::int64_t o = 0; o < cout; ++o) {
      std::fill_n(y.f.data() + (n * cout + o) * outSize, outSize, bias ? bias->f[o] : 0.0f);
    }
  }
  if (context.reference) {
    for (std::int64_t n = 0; n < x.shape[0]; ++n) {
      for (std::int64_t c = 0; c < x.shape[1]; ++c) {
        const std::int64_t group = c / cinG;
        const float* plane = x.f.data() + (n * x.shape[1] + c) * g.inSize();
        for (std::int64_t ol = 0; ol < coutG; ++ol) {
          const std::int64_t o = group * coutG + ol;
          scatterTaps(g, w.f.data() + (c * coutG + ol) * g.kernelSize(), 1, plane,
                      y.f.data() + (n * cout + o) * outSize);
        }
      }
    }
    return;
  }
  // Every (output channel, tap) row of the product weightᵀ·x holds what the inputs add through
  // that tap; the rows are then scattered into their output planes.
  const std::int64_t rows = coutG * g.kernelSize();
  context.scratch.resize(static_cast<std::size_t>(rows * g.inSize()));
  float* columns = context.scratch.data();
  for (std::int64_t n = 0; n < x.shape[0]; ++n) {
    for (std::int64_t group = 0; group < a.groups; ++group) {
      parallelGemm({rows, g.inSize(), cinG, true, false}, w.f.data() + group * cinG * rows, rows,
                   x.f.data() + (n * x.shape[1] + group * cinG) * g.inSize(), g.inSize(), 0.0f,
                   columns, g.inSize(), false, context.pool, context.precision);
      context.pool.parallelFor(coutG, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t ol = begin; ol < end; ++ol) {
          scatterTaps(g, nullptr, g.inSize(), columns + ol * g.kernelSize() * g.inSize(),
                      y.f.data() + (n * cout + group * coutG + ol) * outSize);
        }
      });
    }
  }
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"conv", parseConv, convKernel},
    {"conv_transpose", parseConvTranspose, convTransposeKernel},
});

}  // namespace

std::span<const OperatorEntry> convolutionOperators() {
  return kTable;
}

}  // namespace modelruntime
