/*
 * Elementwise math operators, each registered as a name, a parser and a kernel. At load, a parser
 * declares the node's inputs and reads scalar parameters into UnaryParams or CastAttributes. At
 * run time, the generic unary and binary kernels from ElementwiseDriver call the functors defined
 * here, one element at a time. Integer-capable functors work on 64-bit values that the driver
 * wraps back to int32. Float-only functions go through the FloatUnary adapter. Cast and select
 * have their own kernels.
 */
#include "ModelRuntime/operators/Elementwise.h"

#include <array>
#include <cmath>
#include <limits>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/operators/ElementwiseDriver.h"

namespace modelruntime {

namespace {

using P = UnaryParams;

// Unary math. Integer-capable functors are templates over the value type.
struct Abs {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    // In the integer path T is int64, so negating a value near the int32 minimum does not overflow
    // before the driver narrows the result.
    return x < 0 ? -x : x;
  }
};
struct Sign {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    // Each comparison yields 0 or 1, so the difference is -1, 0 or 1, and a zero input gives 0.
    return static_cast<T>((x > 0) - (x < 0));
  }
};
struct Square {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    return x * x;
  }
};
struct Identity {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    return x;
  }
};
struct Threshold {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P& p) const {
    // Computes max(x, alpha). For integer inputs alpha is truncated toward zero first, so an alpha
    // of 1.7 acts as 1.
    return x > static_cast<T>(p.alpha) ? x : static_cast<T>(p.alpha);
  }
};
struct Exp2 {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    // Always computed in double. On integers a negative exponent truncates, so exp2(-1) = 0.5
    // becomes 0.
    return static_cast<T>(std::exp2(static_cast<double>(x)));
  }
};
struct Clip {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P& p) const {
    // The bounds are converted to T, so integer clipping truncates fractional bounds. A NaN x
    // fails both comparisons and passes through unchanged.
    const T low = static_cast<T>(p.alpha);
    const T high = static_cast<T>(p.beta);
    return x < low ? low : (x > high ? high : x);
  }
};
struct LogicalNot {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T x, const P&) const {
    // Any nonzero value counts as true, so the output is always exactly 0 or 1.
    return x == 0 ? 1 : 0;
  }
};

// Float-only unary functions, each wrapped as a functor for the driver.
template <float (*Fn)(float, const P&)>
struct FloatUnary {
  // Adapts a plain float function into the functor form the driver expects. It has no `kIntegers`,
  // so an integer input to any of these operators fails.
  float operator()(float x, const P& p) const { return Fn(x, p); }
};
float acosOf(float x, const P&) {
  return std::acos(x);
}
float asinOf(float x, const P&) {
  return std::asin(x);
}
float atanOf(float x, const P&) {
  return std::atan(x);
}
float atanhOf(float x, const P&) {
  return std::atanh(x);
}
float cosOf(float x, const P&) {
  return std::cos(x);
}
float coshOf(float x, const P&) {
  return std::cosh(x);
}
float sinOf(float x, const P&) {
  return std::sin(x);
}
float sinhOf(float x, const P&) {
  return std::sinh(x);
}
float tanOf(float x, const P&) {
  return std::tan(x);
}
float tanhOf(float x, const P&) {
  return std::tanh(x);
}
float ceilOf(float x, const P&) {
  return std::ceil(x);
}
float floorOf(float x, const P&) {
  return std::floor(x);
}
float roundOf(float x, const P&) {
  // nearbyint follows the current rounding mode. Under the default mode, halves go to even: 2.5
  // gives 2 and -0.5 gives -0.
  return std::nearbyint(x);
}
float expOf(float x, const P&) {
  return std::exp(x);
}
float erfOf(float x, const P&) {
  return std::erf(x);
}
float sqrtOf(float x, const P&) {
  return std::sqrt(x);
}
float rsqrtOf(float x, const P& p) {
  // alpha is the epsilon set by parseEpsilonUnary; it keeps the result finite at x = 0.
  return 1.0f / std::sqrt(x + p.alpha);
}
float inverseOf(float x, const P& p) {
  return 1.0f / (x + p.alpha);
}
float logOf(float x, const P& p) {
  return std::log(x + p.alpha);
}

// Defaults are passed by address: floating-point template arguments are not portable yet.
constexpr float kInverseEpsilon = 1e-4f;
constexpr float kLogEpsilon = 1e-45f;
constexpr float kRsqrtEpsilon = 1e-12f;

// The default epsilon is read through the pointer; the node's "epsilon" parameter overrides it.
template <const float* Default>
std::unique_ptr<Attributes> parseEpsilonUnary(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  p->alpha = node.floatParam("epsilon", *Default);
  return p;
}

std::unique_ptr<Attributes> parseUnary(NodeBuilder& node) {
  node.input("x");
  return std::make_unique<UnaryParams>();
}

std::unique_ptr<Attributes> parseClip(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  // Both bounds are stored as floats and converted to the element type only in the kernel.
  p->alpha = node.floatParam("alpha");
  p->beta = node.floatParam("beta");
  return p;
}

std::unique_ptr<Attributes> parseThreshold(NodeBuilder& node) {
  node.input("x");
  auto p = std::make_unique<UnaryParams>();
  p->alpha = node.floatParam("alpha");
  return p;
}

// Binary functors.
struct Add {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T a, T b) const {
    return a + b;
  }
};
struct Sub {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T a, T b) const {
    return a - b;
  }
};
struct Mul {
  static constexpr bool kIntegers = true;
  template <typename T>
  T operator()(T a, T b) const {
    return a * b;
  }
};
struct RealDiv {
  static constexpr bool kIntegers = true;
  float operator()(float a, float b) const { return a / b; }
  // Integer division truncates toward zero, as in C++; a zero divisor yields 0 rather than
  // trapping.
  std::int64_t operator()(std::int64_t a, std::int64_t b) const { return b == 0 ? 0 : a / b; }
};
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
  if (b == 0) {
    return 0;
  }
  const std::int64_t q = a / b;
  // Shifts the truncated quotient down when there is a remainder and the signs differ. For
  // example, -7 / 2 truncates to -3, and the nonzero remainder with mixed signs makes it -4.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
struct FloorDiv {
  static constexpr bool kIntegers = true;
  float operator()(float a, float b) const { return std::floor(a / b); }
  std::int64_t operator()(std::int64_t a, std::int64_t b) const { return floorDivide(a, b); }
};
struct Mod {
  static constexpr bool kIntegers = true;
  // The remainder takes the sign of the divisor: -7 mod 2 = -7 - (-4 × 2) = 1, and 7 mod -2 = -1.
  float operator()(float a, float b) const { return a - std::floor(a / b) * b; }
  std::int64_t operator()(std::int64_t a, std::int64_t b) const {
    // A zero divisor gives 0. Otherwise this matches the float form through floorDivide.
    return b == 0 ? 0 : a - floorDivide(a, b) * b;
  }
};
struct Pow {
  static constexpr bool kIntegers = true;
  float operator()(float a, float b) const { return std::pow(a, b); }
  // Wraps like repeated int32 multiplication; a negative exponent truncates 1 / a^-b.
  std::int64_t operator()(std::int64_t a, std::int64_t b) const {
    if (b < 0) {
      // A negative exponent makes 1 / a^-b. That truncates to 1 for base 1 and to ±1 by parity for
      // base -1; every other base gives 0.
      return a == 1 ? 1 : (a == -1 ? (b % 2 == 0 ? 1 : -1) : 0);
    }
    std::uint32_t result = 1;
    auto base = static_cast<std::uint32_t>(a);
    // Square-and-multiply in uint32, so products wrap modulo 2^32 exactly like repeated int32
    // multiplication. For 3^5: b = 101₂, so result 3 and base 9; then base 81; then result 3 × 81
    // = 243.
    for (; b > 0; b >>= 1, base *= base) {
      if (b & 1) {
        result *= base;
      }
    }
    return static_cast<std::int32_t>(result);
  }
};
struct Maximum {
  static constexpr bool kIntegers = true;
  float operator()(float a, float b) const {
    // NaN in either operand propagates. std::max alone would return whichever operand its
    // comparison picks.
    return (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<float>::quiet_NaN()
                                            : std::max(a, b);
  }
  std::int64_t operator()(std::int64_t a, std::int64_t b) const { return std::max(a, b); }
};
struct Minimum {
  static constexpr bool kIntegers = true;
  float operator()(float a, float b) const {
    return (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<float>::quiet_NaN()
                                            : std::min(a, b);
  }
  std::int64_t operator()(std::int64_t a, std::int64_t b) const { return std::min(a, b); }
};

// Comparison and logic; integer-capable, producing bools.
template <bool (*Fn)(double, double)>
struct Predicate {
  static constexpr bool kIntegers = true;
  // Both int32 and float operands convert to double exactly, so comparisons on either path see the
  // precise input values.
  bool operator()(double a, double b) const { return Fn(a, b); }
};
bool equalOf(double a, double b) {
  return a == b;
}
bool notEqualOf(double a, double b) {
  return a != b;
}
bool greaterOf(double a, double b) {
  return a > b;
}
bool greaterEqualOf(double a, double b) {
  return a >= b;
}
bool lessOf(double a, double b) {
  return a < b;
}
bool lessEqualOf(double a, double b) {
  return a <= b;
}
bool logicalAndOf(double a, double b) {
  // The logic ops treat any nonzero value as true.
  return (a != 0) && (b != 0);
}
bool logicalOrOf(double a, double b) {
  return (a != 0) || (b != 0);
}
bool logicalXorOf(double a, double b) {
  return (a != 0) != (b != 0);
}

std::unique_ptr<Attributes> parseBinary(NodeBuilder& node) {
  node.input("x");
  node.input("y");
  return std::make_unique<NoAttributes>();
}

struct CastAttributes : Attributes {
  DType dtype = DType::Fp32;
};

std::unique_ptr<Attributes> parseCast(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<CastAttributes>();
  const std::string name = node.stringParam("dtype");
  const auto type = dtypeFromName(name);
  // Rejects names that do not resolve, the string type, and types narrower than 8 or wider than 32
  // bits.
  if (!type || type == DType::String || bitWidth(*type) < 8 || bitWidth(*type) > 32) {
    node.fail("unsupported cast type '" + name + "'");
  }
  a->dtype = *type;
  return a;
}

std::int32_t saturate(double value, DType dtype) {
  // Bool is checked before NaN, so a NaN cast to bool gives 1.
  if (dtype == DType::Bool) {
    return value != 0 ? 1 : 0;
  }
  if (std::isnan(value)) {
    return 0;
  }
  double low = -2147483648.0;
  double high = 2147483647.0;
  switch (dtype) {
    case DType::Int8:
      low = -128, high = 127;
      break;
    case DType::UInt8:
      low = 0, high = 255;
      break;
    case DType::Int16:
      low = -32768, high = 32767;
      break;
    case DType::UInt16:
      low = 0, high = 65535;
      break;
    default:
      break;
  }
  // Clamps to the target range, then truncates toward zero. For example, -3.7 gives -3, 3e10 to
  // int32 gives 2147483647, and 300 to uint8 gives 255.
  return static_cast<std::int32_t>(std::trunc(std::fmin(std::fmax(value, low), high)));
}

void castKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const DType dtype = static_cast<const CastAttributes&>(attributes).dtype;
  const Tensor& x = *in[0];
  Tensor& y = *out[0];
  y.resize(dtype, x.shape);
  const std::int64_t n = x.count();
  for (std::int64_t k = 0; k < n; ++k) {
    // Every input element is read through double, whatever its dtype. The loop runs serially.
    const double v = x.isFloat() ? static_cast<double>(x.f[k]) : static_cast<double>(x.i[k]);
    if (isFloatType(dtype)) {
      // Float targets keep the float buffer: fp16 is rounded to half precision and stored as
      // float, and other float targets are copied unchanged.
      y.f[k] = castFloat(static_cast<float>(v), dtype);
    } else {
      y.i[k] = saturate(v, dtype);
    }
  }
}

std::unique_ptr<Attributes> parseSelect(NodeBuilder& node) {
  node.input("cond");
  node.input("a");
  node.input("b");
  return std::make_unique<NoAttributes>();
}

void selectKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext& context) {
  const Tensor& c = *in[0];
  const Tensor& a = *in[1];
  const Tensor& b = *in[2];
  // Both branches must live in the same buffer type; the kernel never converts between them.
  if (a.isFloat() != b.isFloat()) {
    kernelFail("select", "branches of different element types");
  }
  Tensor& y = *out[0];
  const Shape shape = broadcastShapes(broadcastShapes(c.shape, a.shape), b.shape);
  // A bool branch pair is written as Int32, because only float and int32 outputs are produced.
  y.resize(a.isFloat() ? DType::Fp32 : DType::Int32, shape);
  broadcastRows<3>(shape, {&c.shape, &a.shape, &b.shape}, context.pool,
                   [&](std::int64_t o, const auto& offs, const auto& steps, std::int64_t count) {
                     for (std::int64_t k = 0; k < count; ++k) {
                       // The condition is read through floatAt, so it may be of any dtype; a
                       // nonzero value picks a.
                       const bool take = c.floatAt(offs[0] + k * steps[0]) != 0;
                       const std::int64_t from =
                           take ? offs[1] + k * steps[1] : offs[2] + k * steps[2];
                       if (a.isFloat()) {
                         y.f[o + k] = take ? a.f[from] : b.f[from];
                       } else {
                         y.i[o + k] = take ? a.i[from] : b.i[from];
                       }
                     }
                   });
}

// Maps each operator name to its load-time parser and run-time kernel. Every unary entry uses a
// parser that returns UnaryParams, which unaryKernel requires.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"abs", parseUnary, unaryKernel<Abs>},
    {"acos", parseUnary, unaryKernel<FloatUnary<acosOf>>},
    {"asin", parseUnary, unaryKernel<FloatUnary<asinOf>>},
    {"atan", parseUnary, unaryKernel<FloatUnary<atanOf>>},
    {"atanh", parseUnary, unaryKernel<FloatUnary<atanhOf>>},
    {"ceil", parseUnary, unaryKernel<FloatUnary<ceilOf>>},
    {"clip", parseClip, unaryKernel<Clip>},
    {"cos", parseUnary, unaryKernel<FloatUnary<cosOf>>},
    {"cosh", parseUnary, unaryKernel<FloatUnary<coshOf>>},
    {"erf", parseUnary, unaryKernel<FloatUnary<erfOf>>},
    {"exp", parseUnary, unaryKernel<FloatUnary<expOf>>},
    {"exp2", parseUnary, unaryKernel<Exp2>},
    {"floor", parseUnary, unaryKernel<FloatUnary<floorOf>>},
    {"identity", parseUnary, unaryKernel<Identity>},
    {"inverse", parseEpsilonUnary<&kInverseEpsilon>, unaryKernel<FloatUnary<inverseOf>>},
    {"log", parseEpsilonUnary<&kLogEpsilon>, unaryKernel<FloatUnary<logOf>>},
    {"logical_not", parseUnary, unaryKernel<LogicalNot>},
    {"round", parseUnary, unaryKernel<FloatUnary<roundOf>>},
    {"rsqrt", parseEpsilonUnary<&kRsqrtEpsilon>, unaryKernel<FloatUnary<rsqrtOf>>},
    {"sign", parseUnary, unaryKernel<Sign>},
    {"sin", parseUnary, unaryKernel<FloatUnary<sinOf>>},
    {"sinh", parseUnary, unaryKernel<FloatUnary<sinhOf>>},
    {"sqrt", parseUnary, unaryKernel<FloatUnary<sqrtOf>>},
    {"square", parseUnary, unaryKernel<Square>},
    {"tan", parseUnary, unaryKernel<FloatUnary<tanOf>>},
    {"tanh", parseUnary, unaryKernel<FloatUnary<tanhOf>>},
    {"threshold", parseThreshold, unaryKernel<Threshold>},
    {"add", parseBinary, binaryKernel<Add>},
    {"sub", parseBinary, binaryKernel<Sub>},
    {"mul", parseBinary, binaryKernel<Mul>},
    {"real_div", parseBinary, binaryKernel<RealDiv>},
    {"floor_div", parseBinary, binaryKernel<FloorDiv>},
    {"mod", parseBinary, binaryKernel<Mod>},
    {"pow", parseBinary, binaryKernel<Pow>},
    {"maximum", parseBinary, binaryKernel<Maximum>},
    {"minimum", parseBinary, binaryKernel<Minimum>},
    {"equal", parseBinary, binaryKernel<Predicate<equalOf>>},
    {"not_equal", parseBinary, binaryKernel<Predicate<notEqualOf>>},
    {"greater", parseBinary, binaryKernel<Predicate<greaterOf>>},
    {"greater_equal", parseBinary, binaryKernel<Predicate<greaterEqualOf>>},
    {"less", parseBinary, binaryKernel<Predicate<lessOf>>},
    {"less_equal", parseBinary, binaryKernel<Predicate<lessEqualOf>>},
    {"logical_and", parseBinary, binaryKernel<Predicate<logicalAndOf>>},
    {"logical_or", parseBinary, binaryKernel<Predicate<logicalOrOf>>},
    {"logical_xor", parseBinary, binaryKernel<Predicate<logicalXorOf>>},
    {"cast", parseCast, castKernel},
    {"select", parseSelect, selectKernel},
});

}  // namespace

float castFloat(float value, DType dtype) {
  // Only fp16 changes the value, by rounding to the nearest half; every other dtype returns value
  // unchanged.
  return dtype == DType::Fp16 ? roundToHalf(value) : value;
}

std::span<const OperatorEntry> elementwiseOperators() {
  return kTable;
}

}  // namespace modelruntime
