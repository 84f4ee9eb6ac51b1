// The vectorised row kernels against the plain formulas in double precision, over rows whose
// lengths leave every remainder of the eight-lane loops, with infinities, NaN and the far tails.

#include "ModelRuntime/operators/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace modelruntime {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Deterministic values, with every third one scaled to ±40 so the exponentials reach their small
// tails.
std::vector<float> sampleRow(std::size_t n) {
  std::vector<float> row(n);
  for (std::size_t k = 0; k < n; ++k) {
    row[k] = std::sin(static_cast<float>(k) * 1.7f) * (k % 3 == 0 ? 40.0f : 4.0f);
  }
  return row;
}

// A NaN expectation needs a NaN result; otherwise the error allowed is relative plus a tiny
// absolute floor.
void expectNear(float actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual));
  } else {
    // Exponentials below 2^-126 flush to zero: far under any tolerance a network works to.
    EXPECT_NEAR(actual, expected, 4e-7 * std::abs(expected) + 1e-36);
  }
}

// Unscaled, and scaled as the softmax reads the row.
TEST(VectorMathTest, SoftmaxMatchesTheFormulaForEveryTailLength) {
  for (const float scale : {1.0f, 0.125f, 3.0f}) {
    // Lengths 1 to 19 give rows shorter than one eight-lane block and every remainder 0 to 7 after
    // one or two blocks.
    for (std::size_t n = 1; n <= 19; ++n) {
      SCOPED_TRACE(std::to_string(n) + " scaled by " + std::to_string(scale));
      std::vector<float> row = sampleRow(n);
      // Only rows past the fourth element get it, so short rows stay unmasked.
      if (n > 4) {
        row[3] = -kInf;  // a masked position
      }
      // The reference maximum is taken over the same float products the kernel uses.
      float top = -kInf;
      for (float v : row) {
        top = std::max(top, v * scale);
      }
      std::vector<double> expected(n);
      double sum = 0;
      for (std::size_t k = 0; k < n; ++k) {
        // The scaled value and the difference are taken in float, as the kernel must.
        expected[k] = std::exp(static_cast<double>(row[k] * scale - top));
        sum += expected[k];
      }
      softmaxRow(row.data(), static_cast<std::int64_t>(n), scale);
      for (std::size_t k = 0; k < n; ++k) {
        expectNear(row[k], expected[k] / sum);
      }
    }
  }
}

TEST(VectorMathTest, SoftmaxOfANaNRowIsNaNAndMaskedRowsGiveZeros) {
  // Nine values span one full block and a one-element tail, and the NaN spoils every output.
  std::vector<float> withNaN{1, std::nanf(""), 2, 3, 4, 5, 6, 7, 8};
  softmaxRow(withNaN.data(), 9);
  for (float v : withNaN) {
    EXPECT_TRUE(std::isnan(v));
  }
  // Three finite zeros share the mass equally; index 9 sits in the tail after the eight-lane
  // block, and exp of -inf gives 0.
  std::vector<float> masked{0, -kInf, -kInf, 0, -kInf, -kInf, -kInf, -kInf, -kInf, 0};
  softmaxRow(masked.data(), 10);
  for (std::size_t k = 0; k < masked.size(); ++k) {
    EXPECT_FLOAT_EQ(masked[k], k == 0 || k == 3 || k == 9 ? 1.0f / 3 : 0.0f);
  }
}

TEST(VectorMathTest, SigmoidAndSiluMatchTheFormulaIncludingTheTails) {
  std::vector<float> x = sampleRow(37);
  // Values of ±88 and ±100 go past the exponential's clamp at -87.3, alongside infinities, NaN and
  // signed zero.
  const std::vector<float> edges{0.0f,    -0.0f, 88.0f, -88.0f, 100.0f,
                                 -100.0f, 1e-8f, kInf,  -kInf,  std::nanf("")};
  x.insert(x.end(), edges.begin(), edges.end());
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<float> sigmoid(x.size());
  std::vector<float> silu(x.size());
  sigmoidRow(x.data(), sigmoid.data(), n);
  siluRow(x.data(), silu.data(), n);
  for (std::size_t k = 0; k < x.size(); ++k) {
    SCOPED_TRACE(x[k]);
    const double s = 1.0 / (1.0 + std::exp(-static_cast<double>(x[k])));
    expectNear(sigmoid[k], s);
    // Infinite inputs are checked for sigmoid only.
    if (!std::isinf(x[k])) {
      expectNear(silu[k], x[k] * s);
    }
  }
  // In place, as the operators may run them.
  siluRow(x.data(), x.data(), n);
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The in-place result must match the separate-buffer result exactly; NaN is compared by class,
    // as NaN never equals itself.
    EXPECT_TRUE(x[k] == silu[k] || (std::isnan(x[k]) && std::isnan(silu[k])));
  }
}

// The reference builds the mean and variance in double from the same rows, over lengths 1 to 19.
// With n=1 the variance is 0 and every output is 0.
TEST(VectorMathTest, LayerNormMatchesTheFormulaWithAndWithoutAffineParameters) {
  for (std::size_t n = 1; n <= 19; ++n) {
    SCOPED_TRACE(n);
    const std::vector<float> x = sampleRow(n);
    // Built from longer rows so gamma and beta are not copies of x.
    const std::vector<float> gamma = sampleRow(n + 3);
    const std::vector<float> beta = sampleRow(n + 5);
    double mean = 0;
    for (float v : x) {
      mean += v;
    }
    mean /= static_cast<double>(n);
    double variance = 0;
    for (float v : x) {
      variance += (v - mean) * (v - mean);
    }
    variance /= static_cast<double>(n);
    const double scale = 1.0 / std::sqrt(variance + 1e-5);
    std::vector<float> plain(n);
    std::vector<float> affine(n);
    layerNormRow(x.data(), plain.data(), static_cast<std::int64_t>(n), 1e-5f, nullptr, nullptr);
    layerNormRow(x.data(), affine.data(), static_cast<std::int64_t>(n), 1e-5f, gamma.data(),
                 beta.data());
    for (std::size_t k = 0; k < n; ++k) {
      const double normalized = (x[k] - mean) * scale;
      EXPECT_NEAR(plain[k], normalized, 1e-6);
      // The allowance grows with |gamma|, up to 40 here, since gamma magnifies the normalised
      // value's error.
      EXPECT_NEAR(affine[k], normalized * gamma[k] + beta[k], 4e-6 * std::abs(gamma[k]) + 1e-6);
    }
  }
}

}  // namespace
}  // namespace modelruntime
