// Quantized products against the float reference that applies the same quantization step by
// step (quantize the activations, dequantize them and the weights, multiply in double, then
// bias, activation, scale and residual), for every kernel this CPU runs: oneDNN's where it has
// VNNI (not when ONEDNN_MAX_CPU_ISA holds it to AVX2, as scripts/test-runtime-avx2 runs these
// tests), the AVX2 pair kernel and the portable one. The integer sums are exact, so the results
// agree to float rounding, also where activations and weights sit at the ends of their ranges
// (where 16-bit pair sums of u8·s8 products would saturate).

#include "ModelRuntime/operators/QuantizedGemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace modelruntime {
namespace {

struct Case {
  std::string label;
  std::int64_t m, k, n;
  ActivationQuantization activation;
  bool channelsFirst = false;
  ProductOutput output{};  // pointers filled in by the test: non-null means "use one"
  bool extreme = false;    // values at the ends of both ranges
};

double quantized(float x, const ActivationQuantization& q) {
  const double low = q.isSigned ? -128 : 0;
  const double high = q.isSigned ? 127 : 255;
  return std::clamp(std::nearbyint(static_cast<double>(x) / q.scale) + q.zeroPoint, low, high);
}

double activated(double v, OutputActivation activation) {
  if (activation == OutputActivation::relu) {
    return std::max(v, 0.0);
  }
  if (activation == OutputActivation::silu) {
    return v / (1 + std::exp(-v));
  }
  return v;
}

const char* kernelName(QuantizedKernel kernel) {
  return kernel == QuantizedKernel::oneDnn  ? "oneDNN"
         : kernel == QuantizedKernel::pairs ? "pairs"
                                            : "portable";
}

// The kernels this CPU runs exactly, each named.
std::vector<QuantizedKernel> runnableKernels() {
  std::vector<QuantizedKernel> kernels;
  for (const QuantizedKernel kernel :
       {QuantizedKernel::oneDnn, QuantizedKernel::pairs, QuantizedKernel::portable}) {
    if (cpuRunsQuantizedKernel(kernel)) {
      kernels.push_back(kernel);
    }
  }
  return kernels;
}

void expectMatchesReference(const Case& c, ThreadPool& pool) {
  std::mt19937 random(static_cast<unsigned>(c.m * 131 + c.k * 7 + c.n));
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float span = c.activation.scale * 128;
  std::vector<float> a(static_cast<std::size_t>(c.m * c.k));
  for (float& v : a) {
    // Past both ends of the range now and then, so that clamping is exercised.
    v = c.extreme ? (random() % 2 ? 1.5f : -1.5f) * span : unit(random) * span * 1.1f;
  }
  std::vector<std::int32_t> weights(static_cast<std::size_t>(c.n * c.k));
  for (std::int32_t& w : weights) {
    w = c.extreme ? (random() % 2 ? 127 : -128) : static_cast<std::int32_t>(random() % 256) - 128;
  }
  std::vector<float> weightScales(static_cast<std::size_t>(c.n));
  for (float& s : weightScales) {
    s = 0.002f + 0.01f * std::fabs(unit(random));
  }
  std::vector<float> bias(static_cast<std::size_t>(c.n));
  std::vector<float> residual(static_cast<std::size_t>(c.m * c.n));
  for (float& v : bias) {
    v = unit(random);
  }
  for (float& v : residual) {
    v = unit(random);
  }
  ProductOutput output = c.output;
  output.bias = c.output.bias ? bias.data() : nullptr;
  output.residual = c.output.residual ? residual.data() : nullptr;
  // Element (i, p) of A and (i, j) of C where the layout puts them.
  const auto aAt = [&](std::int64_t i, std::int64_t p) {
    return c.channelsFirst ? a[p * c.m + i] : a[i * c.k + p];
  };
  const auto cIndex = [&](std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>(c.channelsFirst ? j * c.m + i : i * c.n + j);
  };
  std::vector<double> expected(static_cast<std::size_t>(c.m * c.n));
  for (std::int64_t i = 0; i < c.m; ++i) {
    for (std::int64_t j = 0; j < c.n; ++j) {
      double sum = 0;
      for (std::int64_t p = 0; p < c.k; ++p) {
        const double x =
            c.activation.scale *
            static_cast<float>(quantized(aAt(i, p), c.activation) - c.activation.zeroPoint);
        sum += x * (weightScales[j] * static_cast<float>(weights[j * c.k + p]));
      }
      const double value =
          activated(sum + (output.bias ? bias[j] : 0.0), output.activation) * output.scale;
      expected[cIndex(i, j)] = value + (output.residual ? residual[cIndex(i, j)] : 0.0);
    }
  }
  const auto [low, high] = std::minmax_element(expected.begin(), expected.end());
  const double range = std::max(*high - *low, 1e-6);
  for (const QuantizedKernel kernel : runnableKernels()) {
    const QuantizedProduct product =
        prepareQuantizedProduct(kernel, c.activation, weights, c.n, c.k, weightScales);
    std::vector<float> result(expected.size(), std::nanf(""));
    quantizedGemm(c.m, a.data(), product, result.data(),
                  {c.channelsFirst ? c.m : c.k, c.channelsFirst ? c.m : c.n, c.channelsFirst},
                  output, pool);
    double worst = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      worst = std::max(worst, std::fabs(result[k] - expected[k]));
      ASSERT_FALSE(std::isnan(result[k])) << c.label << " at " << k;
    }
    EXPECT_LT(worst / range, 1e-5)
        << kernelName(kernel) << ", " << c.label << ": worst " << worst << " of range " << range;
  }
}

TEST(QuantizedGemmTest, EveryKernelMatchesTheStepByStepFloatReference) {
  const ProductOutput plain{};
  const ProductOutput withAll{reinterpret_cast<const float*>(1), OutputActivation::silu, 0.5f,
                              reinterpret_cast<const float*>(1)};
  const ProductOutput biasRelu{reinterpret_cast<const float*>(1), OutputActivation::relu, 1,
                               nullptr};
  const std::vector<Case> cases{
      {"signed, zero point 0", 37, 64, 80, {0.02f, 0, true}, false, plain},
      {"signed, asymmetric", 40, 96, 72, {0.015f, -23, true}, false, biasRelu},
      {"unsigned, zero point 128", 33, 512, 130, {0.01f, 128, false}, false, withAll},
      {"unsigned, zero point 7", 5, 17, 3, {0.03f, 7, false}, false, biasRelu},
      {"one row, odd depth", 1, 33, 65, {0.05f, 3, true}, false, withAll},
      {"channels first", 70, 48, 96, {0.02f, -5, true}, true, biasRelu},
      {"extremes, unsigned", 24, 256, 64, {0.01f, 0, false}, false, plain},
      {"extremes, signed", 24, 256, 64, {0.01f, 0, true}, false, plain},
      {"many blocks", 150, 384, 520, {0.03f, 12, true}, false, withAll},
  };
  ThreadPool pool(3);
  for (const Case& c : cases) {
    expectMatchesReference(c, pool);
  }
}

// Not-a-number activations quantize to 0, as the quantize step makes them, so every output of
// their row is finite.
TEST(QuantizedGemmTest, NotANumberQuantizesToZero) {
  const ActivationQuantization q{0.1f, 5, true};
  std::vector<float> a(8, std::nanf(""));
  std::vector<float> c(2);
  ThreadPool pool(1);
  for (const QuantizedKernel kernel : runnableKernels()) {
    const QuantizedProduct product = prepareQuantizedProduct(
        kernel, q, std::vector<std::int32_t>(16, 1), 2, 8, std::vector<float>{1.0f});
    quantizedGemm(1, a.data(), product, c.data(), {8, 2, false}, {}, pool);
    // Each input is 0 - zero point 5 steps of 0.1: 8 · (-0.5).
    EXPECT_FLOAT_EQ(c[0], -4.0f);
    EXPECT_FLOAT_EQ(c[1], -4.0f);
  }
}

}  // namespace
}  // namespace modelruntime
