// The dense product in fp32 and bf16 against double-precision loops (transposed operands,
// strided rows, accumulation into C, splits across the pool), the precision policy, and the
// threads a product leaves behind.

#include "ModelRuntime/operators/Gemm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/PrecisionPolicy.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

struct ProductCase {
  GemmShape shape;
  std::int64_t pad = 0;  // extra elements at the end of every stored row
  float beta = 0;
};

const std::vector<ProductCase> kCases{
    {{14, 512, 64, false, true}, 0, 1},  // linear: weight stored out × in, bias in C
    {{3, 5, 7, false, false}, 2, 0},     // too small to split
    {{40, 24, 33, true, false}, 1, 0},   // split by rows
    {{9, 300, 20, true, true}, 3, 1},    // split by columns
};

struct Operands {
  std::vector<float> a, b, c;
  std::int64_t lda, ldb, ldc;
};

Operands operandsOf(const ProductCase& t) {
  const GemmShape& s = t.shape;
  Operands o;
  o.lda = (s.transposeA ? s.m : s.k) + t.pad;
  o.ldb = (s.transposeB ? s.k : s.n) + t.pad;
  o.ldc = s.n + t.pad;
  o.a = randomValues(static_cast<std::size_t>((s.transposeA ? s.k : s.m) * o.lda), 1);
  o.b = randomValues(static_cast<std::size_t>((s.transposeB ? s.n : s.k) * o.ldb), 2);
  o.c = randomValues(static_cast<std::size_t>(s.m * o.ldc), 3);
  return o;
}

// C as the loops compute it, with operands first passed through `round`.
template <typename Round>
std::vector<double> expectedProduct(const ProductCase& t, const Operands& o, Round round) {
  const GemmShape& s = t.shape;
  std::vector<double> c(o.c.begin(), o.c.end());
  for (std::int64_t i = 0; i < s.m; ++i) {
    for (std::int64_t j = 0; j < s.n; ++j) {
      double sum = 0;
      for (std::int64_t p = 0; p < s.k; ++p) {
        const float av = s.transposeA ? o.a[p * o.lda + i] : o.a[i * o.lda + p];
        const float bv = s.transposeB ? o.b[j * o.ldb + p] : o.b[p * o.ldb + j];
        sum += static_cast<double>(round(av)) * round(bv);
      }
      c[i * o.ldc + j] = sum + t.beta * c[i * o.ldc + j];
    }
  }
  return c;
}

// The padding after each row of C must stay as it was.
void runCases(ProductPrecision precision, double tolerance) {
  ThreadPool pool(3);
  for (const ProductCase& t : kCases) {
    for (bool split : {false, true}) {
      Operands o = operandsOf(t);
      const auto expected =
          precision == ProductPrecision::bf16
              ? expectedProduct(t, o, [](float v) { return bfloat16ToFloat(floatToBfloat16(v)); })
              : expectedProduct(t, o, [](float v) { return v; });
      if (split) {
        parallelGemm(t.shape, o.a.data(), o.lda, o.b.data(), o.ldb, t.beta, o.c.data(), o.ldc,
                     false, pool, precision);
      } else {
        gemm(t.shape, o.a.data(), o.lda, o.b.data(), o.ldb, t.beta, o.c.data(), o.ldc, false,
             precision);
      }
      expectClose(o.c, expected, tolerance,
                  std::to_string(t.shape.m) + "x" + std::to_string(t.shape.k) + "x" +
                      std::to_string(t.shape.n) + (split ? " split" : ""));
    }
  }
}

TEST(GemmTest, Fp32ProductsMatchDoublePrecisionLoops) {
  runCases(ProductPrecision::fp32, 2e-6);
}

// Both operands are rounded to bf16 and accumulate in fp32: against loops over the same rounded
// operands only the summation order differs. (Natively where the CPU has bf16 products.)
TEST(GemmTest, Bf16ProductsRoundOperandsAndAccumulateInFp32) {
  runCases(ProductPrecision::bf16, 2e-5);
}

// A weight rounded once gives what rounding it at every product gives.
TEST(GemmTest, Bf16ProductWithARoundedWeight) {
  ThreadPool pool(3);
  const ProductCase t{{14, 512, 64, false, true}, 0, 1};
  Operands once = operandsOf(t);
  Operands each = operandsOf(t);
  Bf16Matrix weight;
  roundToBfloat16(once.b.data(), t.shape.n, t.shape.k, once.ldb, weight);
  parallelGemm(t.shape, once.a.data(), once.lda, weight, t.beta, once.c.data(), once.ldc, pool);
  parallelGemm(t.shape, each.a.data(), each.lda, each.b.data(), each.ldb, t.beta, each.c.data(),
               each.ldc, false, pool, ProductPrecision::bf16);
  EXPECT_EQ(once.c, each.c);
  const auto fp32 = expectedProduct(t, once, [](float v) { return v; });
  double largest = 0;
  for (std::size_t k = 0; k < fp32.size(); ++k) {
    largest = std::max(largest, std::fabs(once.c[k] - fp32[k]));
  }
  EXPECT_GT(largest, 1e-4) << "the operands were not rounded";
}

struct PackedCase {
  ProductCase product;
  bool bias;
  OutputActivation activation;
  float scale;
  bool residual;  // C's values before the product, added at the end
  int threads;
};

// The packed product's value, in double, before it is rounded to fp32.
double packedExpected(const PackedCase& t, double sum, float bias, float residual) {
  double value = sum + (t.bias ? bias : 0.0);
  if (t.activation == OutputActivation::relu) {
    value = value > 0 ? value : 0;
  } else if (t.activation == OutputActivation::silu) {
    value = value / (1 + std::exp(-value));
  }
  return value * t.scale + (t.residual ? residual : 0.0);
}

// Weights packed once in panels of 16 columns: row and column counts that leave partial kernel
// blocks and partial panels, strided rows, bias, activations, scales and residuals applied as C
// is written, and products cut by rows and by panels across one to four threads.
TEST(GemmTest, Fp32ProductWithAPackedWeight) {
  if (!cpuHasPackedProducts()) {
    GTEST_SKIP() << "no AVX2 with FMA";
  }
  using A = OutputActivation;
  const PackedCase cases[] = {
      {{{14, 512, 64, false, true}, 0, 0}, true, A::none, 1, false, 3},
      {{{7, 37, 13, false, true}, 2, 0}, true, A::relu, 1, true, 3},
      {{{1, 1, 1, false, true}, 0, 0}, false, A::none, 1, false, 1},
      {{{50, 300, 60, false, true}, 3, 0}, true, A::silu, 0.5f, true, 3},
      {{{391, 40, 192, false, true}, 1, 0}, true, A::silu, 1, false, 4},    // few panels: by rows
      {{{97, 200, 2050, false, true}, 0, 0}, false, A::relu, 2, false, 2},  // a panel per block
      {{{25, 33, 0, false, true}, 0, 0}, true, A::silu, -3, true, 2},       // no inner dimension
  };
  for (const PackedCase& t : cases) {
    const GemmShape& s = t.product.shape;
    ThreadPool pool(t.threads);
    for (bool reference : {false, true}) {
      Operands o = operandsOf(t.product);
      const std::vector<float> bias = randomValues(static_cast<std::size_t>(s.n), 4);
      const std::vector<float> residual = o.c;
      auto expected = expectedProduct(t.product, o, [](float v) { return v; });
      for (std::int64_t i = 0; i < s.m; ++i) {
        for (std::int64_t j = 0; j < s.n; ++j) {
          const auto at = static_cast<std::size_t>(i * o.ldc + j);
          expected[at] =
              packedExpected(t, expected[at], bias[static_cast<std::size_t>(j)], residual[at]);
        }
      }
      PackedMatrix weight;
      packColumns(o.b.data(), s.n, s.k, o.ldb, weight);
      parallelGemm(s.m, o.a.data(), o.lda, weight, o.c.data(), o.ldc,
                   {t.bias ? bias.data() : nullptr, t.activation, t.scale,
                    t.residual ? residual.data() : nullptr},
                   reference, pool);
      // fp32 sums of many terms drift further from the double ones.
      const double tolerance = 2e-6 * std::max<double>(1, static_cast<double>(s.k) / 64);
      expectClose(o.c, expected, tolerance,
                  std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n) +
                      " on " + std::to_string(t.threads) + (reference ? " reference" : ""));
    }
  }
}

// B given as k rows of n values packs into the same panels as its transpose given as n rows.
TEST(GemmTest, RowsAndColumnsPackIntoTheSamePanels) {
  for (const auto& [k, n] : {std::pair<std::int64_t, std::int64_t>{5, 16}, {390, 24}, {3, 1}}) {
    const std::vector<float> b = randomValues(static_cast<std::size_t>(k * n), 5);
    std::vector<float> transposed(b.size());
    for (std::int64_t p = 0; p < k; ++p) {
      for (std::int64_t j = 0; j < n; ++j) {
        transposed[static_cast<std::size_t>(j * k + p)] = b[static_cast<std::size_t>(p * n + j)];
      }
    }
    std::vector<float> fromRows(static_cast<std::size_t>(packedSize(k, n)), -1.0f);
    std::vector<float> fromColumns(fromRows.size(), -2.0f);
    packRows(b.data(), k, n, n, fromRows.data());
    packColumns(transposed.data(), n, k, k, fromColumns.data());
    EXPECT_EQ(fromRows, fromColumns) << k << "x" << n;
  }
}

TEST(GemmTest, Bfloat16RoundsToNearestEven) {
  EXPECT_EQ(floatToBfloat16(1.0f), 0x3F80);
  EXPECT_EQ(floatToBfloat16(bfloat16ToFloat(0x3F80) + 0x1p-8f), 0x3F80) << "tie goes to even";
  EXPECT_EQ(floatToBfloat16(bfloat16ToFloat(0x3F81) + 0x1p-8f), 0x3F82) << "tie goes to even";
  EXPECT_EQ(floatToBfloat16(1.0f + 0x1p-7f + 0x1p-9f), 0x3F81);
  EXPECT_EQ(floatToBfloat16(-2.0f), 0xC000);
  EXPECT_EQ(floatToBfloat16(std::numeric_limits<float>::max()), 0x7F80) << "rounds to infinity";
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::nanf("")))));
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::bit_cast<float>(0x7F800001u)))))
      << "a NaN whose payload sits in the dropped bits stays NaN";
}

TEST(GemmTest, PrecisionFollowsComputeUnitsTheSettingAndTheCpu) {
  using P = ProductPrecision;
  struct Case {
    ComputeUnits units;
    bool forceFp32;
    bool cpuHasBf16;
    P expected;
  };
  const Case cases[] = {
      {ComputeUnits::cpuOnly, false, true, P::fp32},
      {ComputeUnits::all, false, true, P::bf16},
      {ComputeUnits::cpuAndGPU, false, true, P::bf16},
      {ComputeUnits::cpuAndNeuralEngine, false, true, P::bf16},
      {ComputeUnits::all, true, true, P::fp32},
      {ComputeUnits::cpuAndNeuralEngine, false, false, P::fp32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(productPrecision(c.units, c.forceFp32, c.cpuHasBf16), c.expected)
        << static_cast<int>(c.units) << " " << c.forceFp32 << " " << c.cpuHasBf16;
  }
  ASSERT_EQ(setenv(kForceFp32Variable, "1", 1), 0);
  EXPECT_EQ(productPrecision(ComputeUnits::all), P::fp32);
  ASSERT_EQ(setenv(kForceFp32Variable, "0", 1), 0);
  EXPECT_EQ(productPrecision(ComputeUnits::all), cpuHasBf16Products() ? P::bf16 : P::fp32);
  unsetenv(kForceFp32Variable);
  EXPECT_EQ(productPrecision(ComputeUnits::cpuOnly), P::fp32);
}

std::int64_t threadsOfProcess() {
  std::int64_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// oneDNN and OpenBLAS start no threads of their own: products run on the pool's workers only.
TEST(GemmTest, ProductsStartNoThreadsBesideThePool) {
  const std::int64_t before = threadsOfProcess();
  ThreadPool pool(4);
  pool.parallelFor(4, 1, [](std::int64_t, std::int64_t) {});
  const std::int64_t withWorkers = threadsOfProcess();
  EXPECT_LE(withWorkers, before + 3);
  const ProductCase t{{64, 512, 256, false, true}, 0, 0};
  for (ProductPrecision precision : {ProductPrecision::fp32, ProductPrecision::bf16}) {
    Operands o = operandsOf(t);
    parallelGemm(t.shape, o.a.data(), o.lda, o.b.data(), o.ldb, 0, o.c.data(), o.ldc, false, pool,
                 precision);
    gemm(t.shape, o.a.data(), o.lda, o.b.data(), o.ldb, 0, o.c.data(), o.ldc, false, precision);
  }
  EXPECT_EQ(threadsOfProcess(), withWorkers);
}

}  // namespace
}  // namespace modelruntime
