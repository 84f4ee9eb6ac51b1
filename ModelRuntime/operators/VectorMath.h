#pragma once
// Row kernels of the exponential family (softmax, sigmoid, SiLU) over contiguous floats, built
// for AVX2 with FMA and for plain x86-64 and picked at run time. Their exponential is a
// polynomial good to about one unit in the last place, evaluated eight lanes at a time.

#include <cstdint>

namespace modelruntime {

// row = softmax(row) in place; NaN is skipped when finding the largest value.
void softmaxRow(float* row, std::int64_t n);
// y = 1 / (1 + exp(-x)); `y` may be `x`.
void sigmoidRow(const float* x, float* y, std::int64_t n);
// y = x / (1 + exp(-x)); `y` may be `x`.
void siluRow(const float* x, float* y, std::int64_t n);

}  // namespace modelruntime
