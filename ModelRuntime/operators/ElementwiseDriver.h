/*
 * Turns a scalar functor into a kernel. unaryKernel applies the functor to each element, with the
 * UnaryParams that the operator's parser built at load time. binaryKernel works out the broadcast
 * output shape and walks it row by row through broadcastRows, taking either a float path or an
 * integer path. Because unaryKernel static_casts its attributes to UnaryParams, every operator
 * that uses it needs a parser that returns UnaryParams. binaryKernel ignores its attributes.
 */
#pragma once
// Unary and binary kernels templated on a scalar function. A functor with `kIntegers` also runs
// on integer tensors (in 64-bit, wrapped to 32); others compute in float.

#include <cmath>
#include <type_traits>

#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

// Shared scalar parameters of the unary operators. Each operator gives them its own meaning: an
// epsilon added before the math, the threshold floor, or clip's low and high bounds. Operators
// without parameters leave both at 0.
struct UnaryParams : Attributes {
  float alpha = 0;
  float beta = 0;
};

// Only the presence of `kIntegers` is tested, not its value, so declaring the member at all opts a
// functor into the integer path.
template <typename F>
concept IntegerCapable = requires {
  F::kIntegers;
};

template <typename F>
void unaryKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                 ExecContext& context) {
  const auto& p = static_cast<const UnaryParams&>(attributes);
  const Tensor& x = *in[0];
  Tensor& y = *out[0];
  const std::int64_t n = x.count();
  // Float path: the elements are split into parallel chunks of 8192. The functor is called with
  // float, and its result is narrowed back to float.
  if (x.isFloat()) {
    y.resize(DType::Fp32, x.shape);
    const float* src = x.f.data();
    float* dst = y.f.data();
    context.pool.parallelFor(n, 8192, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t k = b; k < e; ++k) {
        dst[k] = static_cast<float>(F{}(src[k], p));
      }
    });
    return;
  }
  if constexpr (IntegerCapable<F>) {
    // A bool input produces an int32 output, and other integer inputs keep their dtype. The
    // functor works in 64 bits and the result is cast to int32, so an overflowing value wraps; for
    // example, a square of 65536 gives 0.
    y.resize(x.dtype == DType::Bool ? DType::Int32 : x.dtype, x.shape);
    for (std::int64_t k = 0; k < n; ++k) {
      y.i[k] = static_cast<std::int32_t>(F{}(static_cast<std::int64_t>(x.i[k]), p));
    }
  } else {
    kernelFail("unary", "integer input to a floating-point operator");
  }
}

// Binary functors return a number or a bool; `kIntegers` marks integer support.
template <typename F>
void binaryKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext& context) {
  const Tensor& x = *in[0];
  const Tensor& y = *in[1];
  Tensor& z = *out[0];
  const Shape shape = broadcastShapes(x.shape, y.shape);
  // The float path is taken if either operand is float, or if the functor cannot handle integers.
  // In that path both operands must then be float; an int32 operand mixed with fp32 fails rather
  // than converting.
  const bool useFloat = x.isFloat() || y.isFloat() || !IntegerCapable<F>;
  using FloatResult = decltype(F{}(0.0f, 0.0f));
  if (useFloat) {
    if (!x.isFloat() || !y.isFloat()) {
      kernelFail("binary", "operands of different element types");
    }
    constexpr bool predicate = std::is_same_v<FloatResult, bool>;
    // Predicate results go into a Bool tensor, stored as 0 or 1 in the integer buffer. Arithmetic
    // results go into Fp32.
    z.resize(predicate ? DType::Bool : DType::Fp32, shape);
    const float* a = x.f.data();
    const float* b = y.f.data();
    broadcastRows<2>(shape, {&x.shape, &y.shape}, context.pool,
                     [&](std::int64_t o, const auto& offs, const auto& steps, std::int64_t count) {
                       const float* pa = a + offs[0];
                       const float* pb = b + offs[1];
                       for (std::int64_t k = 0; k < count; ++k) {
                         const auto r = F{}(pa[k * steps[0]], pb[k * steps[1]]);
                         if constexpr (predicate) {
                           z.i[o + k] = r ? 1 : 0;
                         } else {
                           z.f[o + k] = r;
                         }
                       }
                     });
    return;
  }
  if constexpr (IntegerCapable<F>) {
    using IntResult = decltype(F{}(std::int64_t{0}, std::int64_t{0}));
    // The integer path widens both operands to int64 and narrows each result to int32. As a
    // result, int32 add and mul wrap on overflow: 2147483520 + 1000 comes out negative.
    z.resize(std::is_same_v<IntResult, bool> ? DType::Bool : DType::Int32, shape);
    const std::int32_t* a = x.i.data();
    const std::int32_t* b = y.i.data();
    broadcastRows<2>(shape, {&x.shape, &y.shape}, context.pool,
                     [&](std::int64_t o, const auto& offs, const auto& steps, std::int64_t count) {
                       for (std::int64_t k = 0; k < count; ++k) {
                         const auto r = F{}(static_cast<std::int64_t>(a[offs[0] + k * steps[0]]),
                                            static_cast<std::int64_t>(b[offs[1] + k * steps[1]]));
                         z.i[o + k] = static_cast<std::int32_t>(r);
                       }
                     });
  }
}

}  // namespace modelruntime
