#include "ModelRuntime/operators/VectorMath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Each row kernel is cloned for AVX2 with FMA (x86-64-v3) beside the baseline; the loader picks
// one by the CPU's features (a clone named for a CPU model, such as haswell, would be picked only
// on that model). The clones' resolvers run before ThreadSanitizer's runtime is up and crash it,
// so its builds keep the baseline alone.
#if defined(__SANITIZE_THREAD__)
#define MODELRUNTIME_ROW_KERNEL
#else
#define MODELRUNTIME_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

namespace modelruntime {

namespace {

constexpr int kLanes = 8;

// exp(x) for x <= 0 (NaN passes through): x = n·ln 2 + r with |r| <= ln 2 / 2, a degree-6
// polynomial for exp(r), and 2^n put straight into the exponent bits. Below -87.3 the result
// flushes to zero where the exact one would be subnormal.
[[gnu::always_inline]] inline float expNonPositive(float x) {
  const float clamped = x >= -87.3f ? x : -87.3f;
  // Adding and taking away 1.5 · 2^23 rounds to the nearest integer.
  constexpr float kRound = 12582912.0f;
  const float n = (clamped * 1.44269504088896341f + kRound) - kRound;
  const float r = clamped - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float poly = p * r * r + r + 1.0f;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  const float result = poly * std::bit_cast<float>(bits);
  const float inRange = x >= -87.3f ? result : 0.0f;
  return x != x ? x : inRange;
}

// 1 / (1 + exp(-x)) through exp(-|x|), which cannot overflow.
[[gnu::always_inline]] inline float sigmoidOf(float x) {
  const float e = expNonPositive(x < 0 ? x : -x);
  const float positive = 1.0f / (1.0f + e);
  return x < 0 ? e * positive : positive;
}

}  // namespace

MODELRUNTIME_ROW_KERNEL
void softmaxRow(float* row, std::int64_t n, float scale) {
  float tops[kLanes];
  for (float& t : tops) {
    t = -std::numeric_limits<float>::infinity();
  }
  std::int64_t k = 0;
  // Scaled in place as the largest value is found: the exponentials then read scaled values
  // rounded as a separate multiply rounds them.
  for (; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      row[k + j] *= scale;
      tops[j] = row[k + j] > tops[j] ? row[k + j] : tops[j];
    }
  }
  float top = -std::numeric_limits<float>::infinity();
  for (; k < n; ++k) {
    row[k] *= scale;
    top = row[k] > top ? row[k] : top;
  }
  for (const float t : tops) {
    top = t > top ? t : top;
  }
  float sums[kLanes] = {};
  k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      row[k + j] = expNonPositive(row[k + j] - top);
      sums[j] += row[k + j];
    }
  }
  float sum = 0;
  for (; k < n; ++k) {
    row[k] = expNonPositive(row[k] - top);
    sum += row[k];
  }
  for (const float s : sums) {
    sum += s;
  }
  const float inverse = 1.0f / sum;
  for (k = 0; k < n; ++k) {
    row[k] *= inverse;
  }
}

MODELRUNTIME_ROW_KERNEL
void sigmoidRow(const float* x, float* y, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) {
    y[k] = sigmoidOf(x[k]);
  }
}

MODELRUNTIME_ROW_KERNEL
void siluRow(const float* x, float* y, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) {
    y[k] = x[k] * sigmoidOf(x[k]);
  }
}

MODELRUNTIME_ROW_KERNEL
void layerNormRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                  const float* beta) {
  double sums[kLanes] = {};
  std::int64_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      sums[j] += x[k + j];
    }
  }
  double sum = 0;
  for (; k < n; ++k) {
    sum += x[k];
  }
  for (const double s : sums) {
    sum += s;
  }
  const double mean = n ? sum / static_cast<double>(n) : 0;
  double squares[kLanes] = {};
  for (k = 0; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const double d = x[k + j] - mean;
      squares[j] += d * d;
    }
  }
  double square = 0;
  for (; k < n; ++k) {
    const double d = x[k] - mean;
    square += d * d;
  }
  for (const double s : squares) {
    square += s;
  }
  const double scale = 1.0 / std::sqrt((n ? square / static_cast<double>(n) : 0) + epsilon);
  for (k = 0; k < n; ++k) {
    double v = (x[k] - mean) * scale;
    if (gamma) {
      v *= gamma[k];
    }
    if (beta) {
      v += beta[k];
    }
    y[k] = static_cast<float>(v);
  }
}

}  // namespace modelruntime
