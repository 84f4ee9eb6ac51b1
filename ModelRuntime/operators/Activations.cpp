/*
 * Activation operators are registered here, each as a table entry that pairs a parser with a
 * kernel. The parser records the node's input and reads its parameters into an Attributes object,
 * and the kernel casts that object back to the same type, so the two functions in an entry must
 * agree on it. Most operators map one float to one float through unaryKernel and a small function.
 * Sigmoid and silu instead use vectorised row kernels, prelu and softplus_parametric read
 * per-channel constants, and softmax works along an axis. The gated linear unit is not in the
 * table; a plan builds it through gatedLinearUnit and gatedLinearUnitAttributes.
 */
#include "ModelRuntime/operators/Activations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ModelRuntime/operators/ElementwiseDriver.h"
#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

using P = UnaryParams;

// Wraps a plain per-value function in a functor type, so unaryKernel gets one instantiation per
// function and can inline it.
template <float (*Fn)(float, const P&)>
struct Activation {
  float operator()(float x, const P& p) const { return Fn(x, p); }
};

// An activation computed a row at a time by a vectorised kernel.
template <void (*Row)(const float*, float*, std::int64_t)>
void rowKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext& context) {
  // The output is always fp32 with the input's shape. Values are contiguous, so each chunk of up
  // to 8192 is one plain slice passed to Row.
  const Tensor& x = *in[0];
  if (!x.isFloat()) {
    kernelFail("unary", "integer input to a floating-point operator");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  context.pool.parallelFor(x.count(), 8192, [&](std::int64_t b, std::int64_t e) {
    Row(x.f.data() + b, y.f.data() + b, e - b);
  });
}

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

// ln(1 + e^x) without overflow for large x.
float softplus(float x) {
  return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)));
}

float reluOf(float x, const P&) {
  return x > 0 ? x : 0.0f;
}
float relu6Of(float x, const P&) {
  return std::fmin(std::fmax(x, 0.0f), 6.0f);
}
float softplusOf(float x, const P&) {
  return softplus(x);
}
float softsignOf(float x, const P&) {
  return x / (1.0f + std::fabs(x));
}
float eluOf(float x, const P& p) {
  return x > 0 ? x : p.alpha * (std::exp(x) - 1.0f);
}
float leakyReluOf(float x, const P& p) {
  return x >= 0 ? x : p.alpha * x;
}
// Beta caps both sides, including the scaled negative side. With the defaults alpha 0 and beta 6,
// x = -3 gives min(6, 0) = 0 and x = 9 gives 6.
float clampedReluOf(float x, const P& p) {
  return x >= 0 ? std::fmin(p.beta, x) : std::fmin(p.beta, p.alpha * x);
}
float linearActivationOf(float x, const P& p) {
  return p.alpha * x + p.beta;
}
float scaledTanhOf(float x, const P& p) {
  return p.alpha * std::tanh(p.beta * x);
}
// With the parser's defaults alpha 0.2 and beta 0.5, x = 1 gives 0.7, x = 2.5 or more gives 1, and
// x = -2.5 or less gives 0.
float sigmoidHardOf(float x, const P& p) {
  return std::fmin(std::fmax(p.alpha * x + p.beta, 0.0f), 1.0f);
}
float thresholdedReluOf(float x, const P& p) {
  return x >= p.alpha ? x : 0.0f;
}
// gelu modes: alpha 0 exact, 1 tanh approximation, 2 sigmoid approximation.
float geluOf(float x, const P& p) {
  // Alpha here holds the mode code set by parseGelu, not a slope.
  if (p.alpha == 1) {
    const float inner = 0.7978845608f * (x + 0.044715f * x * x * x);
    return 0.5f * x * (1.0f + std::tanh(inner));
  }
  if (p.alpha == 2) {
    return x * sigmoid(1.702f * x);
  }
  return 0.5f * x * (1.0f + std::erf(x * 0.70710678118f));
}

std::unique_ptr<Attributes> parsePlain(NodeBuilder& node) {
  node.input("x");
  return std::make_unique<UnaryParams>();
}

// Defaults are passed by address: floating-point template arguments are not portable yet.
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;
constexpr float kSix = 6.0f;
constexpr float kLeakySlope = 0.01f;

template <const float* AlphaDefault, const float* BetaDefault>
std::unique_ptr<Attributes> parseAlphaBeta(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  p->alpha = node.floatParam("alpha", *AlphaDefault);
  p->beta = node.floatParam("beta", *BetaDefault);
  return p;
}

std::unique_ptr<Attributes> parseSigmoidHard(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  p->alpha = node.floatParam("alpha", 0.2f);
  p->beta = node.floatParam("beta", 0.5f);
  return p;
}

std::unique_ptr<Attributes> parseGelu(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  // Each accepted mode string becomes the code that geluOf tests; any other string makes node.fail
  // report the node.
  const std::string mode = node.stringParam("mode", std::string("EXACT"));
  if (mode == "EXACT") {
    p->alpha = 0;
  } else if (mode == "TANH_APPROXIMATION") {
    p->alpha = 1;
  } else if (mode == "SIGMOID_APPROXIMATION") {
    p->alpha = 2;
  } else {
    node.fail("unknown gelu mode '" + mode + "'");
  }
  return p;
}

// Per-channel (axis 1) parameters: prelu's alpha, softplus_parametric's alpha and beta.
struct ChannelParams : Attributes {
  std::vector<float> alpha;
  std::vector<float> beta;
};

// Alpha must be a constant and beta is optional. Whether their lengths match the channel count is
// only checked when the kernel runs, because the input shape is not known here. A constant with no
// floating-point values leaves alpha empty and is rejected.
std::unique_ptr<Attributes> parseChannelParams(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<ChannelParams>();
  p->alpha = node.constant("alpha").f;
  if (node.has("beta")) {
    p->beta = node.constant("beta").f;
  }
  if (p->alpha.empty()) {
    node.fail("alpha must be a floating-point tensor");
  }
  return p;
}

template <bool Parametric>
void channelKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& p = static_cast<const ChannelParams&>(attributes);
  const Tensor& x = *in[0];
  // Axis 1 is the channel axis, so a rank below 2 is rejected before x.shape[1] is read.
  if (x.shape.size() < 2 || static_cast<std::size_t>(x.shape[1]) != p.alpha.size() ||
      (Parametric && p.beta.size() != p.alpha.size())) {
    kernelFail(Parametric ? "softplus_parametric" : "prelu", "channel parameters do not match");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  const std::int64_t channels = x.shape[1];
  std::int64_t inner = 1;
  for (std::size_t k = 2; k < x.shape.size(); ++k) {
    inner *= x.shape[k];
  }
  for (std::int64_t k = 0; k < x.count(); ++k) {
    // The channel of flat index k is found from its place in the layout. For shape [2, 3, 4],
    // inner is 4, so k = 13 gives 13 / 4 = 3 and 3 % 3 = 0, which is channel 0.
    const auto c = static_cast<std::size_t>((k / inner) % channels);
    const float v = x.f[k];
    if constexpr (Parametric) {
      y.f[k] = p.alpha[c] * softplus(p.beta[c] * v);
    } else {
      y.f[k] = v > 0 ? v : p.alpha[c] * v;
    }
  }
}

struct SoftmaxAttributes : Attributes {
  std::int64_t axis = -1;
};

std::unique_ptr<Attributes> parseSoftmax(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<SoftmaxAttributes>();
  a->axis = node.intParam("axis", -1);
  return a;
}

// Each of outer × inner rows is normalised on its own, and its values lie inner apart. For shape
// [2, 3, 4] on axis 1, length is 3, inner is 4 and outer is 2; row r = 5 has base 1·12 + 1 = 13
// and reads indices 13, 17 and 21. A scalar softmaxes to 1.
void softmaxKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                   ExecContext& context) {
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(static_cast<const SoftmaxAttributes&>(attributes).axis,
                                          static_cast<std::int64_t>(x.shape.size()));
  Tensor& y = *out[0];
  y.resize(DType::Fp32, x.shape);
  if (x.shape.empty()) {
    y.f[0] = 1;
    return;
  }
  const std::int64_t length = x.shape[axis];
  std::int64_t inner = 1;
  for (std::size_t k = axis + 1; k < x.shape.size(); ++k) {
    inner *= x.shape[k];
  }
  // When the axis has length zero, outer is set to 0 so the division by zero is avoided and there
  // are no rows to process.
  const std::int64_t outer = length == 0 ? 0 : x.count() / (length * inner);
  context.pool.parallelFor(outer * inner, 64, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      const std::int64_t base = (r / inner) * length * inner + r % inner;
      // Rows that lie contiguous are copied into y and handed to softmaxRow in place.
      if (inner == 1) {
        std::copy_n(x.f.data() + base, length, y.f.data() + base);
        softmaxRow(y.f.data() + base, length);
        continue;
      }
      // The largest value, NaN skipped as std::fmax does; written as a compare so it vectorises.
      float top = -std::numeric_limits<float>::infinity();
      for (std::int64_t k = 0; k < length; ++k) {
        const float v = x.f[base + k * inner];
        top = v > top ? v : top;
      }
      // Subtracting the largest value keeps every exponent at or below e^0 = 1, so the sum cannot
      // overflow.
      float sum = 0;
      for (std::int64_t k = 0; k < length; ++k) {
        const float v = std::exp(x.f[base + k * inner] - top);
        y.f[base + k * inner] = v;
        sum += v;
      }
      for (std::int64_t k = 0; k < length; ++k) {
        y.f[base + k * inner] /= sum;
      }
    }
  });
}

struct GatedLinearUnitAttributes : Attributes {
  std::int64_t axis = 0;
};

// The output halves the axis, and half is the output's size from the axis on. Input block b spans
// 2·half values, with the first half ahead of the second. For shape [2, 4] on axis 1, half is 2;
// output index 3 is in block 1 and reads input 5 as the first value and input 7 as the second.
void gatedLinearUnitKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                           ExecContext& context) {
  const Tensor& x = *in[0];
  const std::int64_t axis =
      normalizeAxis(static_cast<const GatedLinearUnitAttributes&>(attributes).axis,
                    static_cast<std::int64_t>(x.shape.size()));
  if (!x.isFloat() || x.shape[axis] % 2 != 0) {
    kernelFail("glu", "a floating-point input whose axis halves is needed");
  }
  Shape shape = x.shape;
  shape[axis] /= 2;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  // Each of `outer` blocks of the input holds its two halves, `half` values each, one after
  // the other.
  std::int64_t half = 1;
  for (std::size_t k = static_cast<std::size_t>(axis); k < shape.size(); ++k) {
    half *= shape[k];
  }
  context.pool.parallelFor(y.count(), 8192, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t at = begin; at < end;) {
      const std::int64_t block = at / half;
      // A chunk from the pool may cross blocks, so it is cut at each block's end, because the
      // input offset jumps there.
      const std::int64_t count = std::min(end, (block + 1) * half) - at;
      const float* first = x.f.data() + block * half + at;
      float* values = y.f.data() + at;
      // The sigmoid of the second half is written into y first and then multiplied in place by the
      // first half.
      sigmoidRow(first + half, values, count);
      for (std::int64_t k = 0; k < count; ++k) {
        values[k] = first[k] * values[k];
      }
      at += count;
    }
  });
}

// Each entry holds the program's operator name, its parser and its kernel, and the kernel reads
// the attributes type that the parser makes.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"relu", parsePlain, unaryKernel<Activation<reluOf>>},
    {"relu6", parsePlain, unaryKernel<Activation<relu6Of>>},
    {"sigmoid", parsePlain, rowKernel<sigmoidRow>},
    {"silu", parsePlain, rowKernel<siluRow>},
    {"gelu", parseGelu, unaryKernel<Activation<geluOf>>},
    {"softplus", parsePlain, unaryKernel<Activation<softplusOf>>},
    {"softsign", parsePlain, unaryKernel<Activation<softsignOf>>},
    {"elu", parseAlphaBeta<&kOne, &kZero>, unaryKernel<Activation<eluOf>>},
    {"leaky_relu", parseAlphaBeta<&kLeakySlope, &kZero>, unaryKernel<Activation<leakyReluOf>>},
    {"clamped_relu", parseAlphaBeta<&kZero, &kSix>, unaryKernel<Activation<clampedReluOf>>},
    {"linear_activation", parseAlphaBeta<&kOne, &kZero>,
     unaryKernel<Activation<linearActivationOf>>},
    {"scaled_tanh", parseAlphaBeta<&kOne, &kOne>, unaryKernel<Activation<scaledTanhOf>>},
    {"sigmoid_hard", parseSigmoidHard, unaryKernel<Activation<sigmoidHardOf>>},
    {"thresholded_relu", parseAlphaBeta<&kOne, &kZero>, unaryKernel<Activation<thresholdedReluOf>>},
    {"prelu", parseChannelParams, channelKernel<false>},
    {"softplus_parametric", parseChannelParams, channelKernel<true>},
    {"softmax", parseSoftmax, softmaxKernel},
});

}  // namespace

std::optional<std::int64_t> softmaxAxis(const Attributes& attributes) {
  // The dynamic_cast makes any other operator's attributes give no axis rather than a wrong read.
  const auto* a = dynamic_cast<const SoftmaxAttributes*>(&attributes);
  return a ? std::optional(a->axis) : std::nullopt;
}

const OperatorEntry& gatedLinearUnit() {
  // The kernel casts its attributes to GatedLinearUnitAttributes, so a step using this entry must
  // take its attributes from gatedLinearUnitAttributes and not from parsePlain's UnaryParams.
  static constexpr OperatorEntry entry{"glu", parsePlain, gatedLinearUnitKernel};
  return entry;
}

std::unique_ptr<Attributes> gatedLinearUnitAttributes(std::int64_t axis) {
  auto a = std::make_unique<GatedLinearUnitAttributes>();
  // The axis is kept as given, possibly negative, and is normalised against the input's rank when
  // the kernel runs.
  a->axis = axis;
  return a;
}

std::span<const OperatorEntry> activationOperators() {
  return kTable;
}

}  // namespace modelruntime
