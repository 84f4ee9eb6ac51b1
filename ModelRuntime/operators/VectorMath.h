#pragma once
// Row kernels over contiguous floats (softmax, sigmoid, SiLU, layer normalisation), built for
// AVX2 with FMA and for plain x86-64 and picked at run time. Their exponential is a polynomial
// good to about one unit in the last place, evaluated eight lanes at a time.

#include <cstdint>

namespace modelruntime {

// row = softmax(scale · row) in place, the scaled values rounded to float first; NaN is skipped
// when finding the largest value.
void softmaxRow(float* row, std::int64_t n, float scale = 1.0f);
// y = 1 / (1 + exp(-x)); `y` may be `x`.
void sigmoidRow(const float* x, float* y, std::int64_t n);
// y = x / (1 + exp(-x)); `y` may be `x`.
void siluRow(const float* x, float* y, std::int64_t n);

// y = (x - mean) / sqrt(variance + epsilon) · gamma + beta over one row, the moments and the
// result worked out in double; `gamma` and `beta` may be null.
void layerNormRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                  const float* beta);

}  // namespace modelruntime
