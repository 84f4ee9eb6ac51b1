// Elementwise unary, binary (broadcasting), comparison, cast and select operators against
// double-precision loops in the test.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

struct UnaryCase {
  std::string op;
  // The expected value is computed in double from the same float input the operator sees.
  std::function<double(double)> reference;
  // The input range is kept inside each function's domain and away from poles: acos in [-1,1],
  // atanh short of ±1, and log and rsqrt starting at 0.01.
  float low;
  float high;
};

TEST(ElementwiseTest, UnaryOperatorsMatchReference) {
  const std::vector<UnaryCase> cases{
      {"abs", [](double x) { return std::fabs(x); }, -3, 3},
      {"acos", [](double x) { return std::acos(x); }, -1, 1},
      {"atanh", [](double x) { return std::atanh(x); }, -0.9f, 0.9f},
      {"ceil", [](double x) { return std::ceil(x); }, -3, 3},
      {"cos", [](double x) { return std::cos(x); }, -5, 5},
      {"erf", [](double x) { return std::erf(x); }, -2, 2},
      {"exp", [](double x) { return std::exp(x); }, -5, 5},
      {"exp2", [](double x) { return std::exp2(x); }, -5, 5},
      {"floor", [](double x) { return std::floor(x); }, -3, 3},
      {"log", [](double x) { return std::log(x + 1e-45); }, 0.01f, 10},
      {"rsqrt", [](double x) { return 1 / std::sqrt(x + 1e-12); }, 0.01f, 10},
      {"inverse", [](double x) { return 1 / (x + 1e-4); }, 0.5f, 10},
      {"sign", [](double x) { return (x > 0) - (x < 0); }, -3, 3},
      {"sin", [](double x) { return std::sin(x); }, -5, 5},
      {"sinh", [](double x) { return std::sinh(x); }, -3, 3},
      {"sqrt", [](double x) { return std::sqrt(x); }, 0, 10},
      {"square", [](double x) { return x * x; }, -3, 3},
      {"tan", [](double x) { return std::tan(x); }, -1, 1},
      {"tanh", [](double x) { return std::tanh(x); }, -3, 3},
      {"relu", [](double x) { return x > 0 ? x : 0; }, -3, 3},
      {"relu6", [](double x) { return std::min(std::max(x, 0.0), 6.0); }, -3, 9},
      {"sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }, -8, 8},
      {"silu", [](double x) { return x / (1 + std::exp(-x)); }, -8, 8},
      {"gelu", [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -4, 4},
      {"softplus", [](double x) { return std::log1p(std::exp(x)); }, -30, 30},
      {"softsign", [](double x) { return x / (1 + std::fabs(x)); }, -4, 4},
  };
  for (const UnaryCase& c : cases) {
    // 7 × 13: odd sizes so no kernel gets a whole number of vector lanes.
    const auto x = randomValues(91, 7, c.low, c.high);
    const auto out = OperatorHarness(c.op).input("x", {"fp32", {7, 13}, x}).runOne("fp32", 2);
    std::vector<double> expected;
    for (float v : x) {
      // The log reference adds 1e-45 and rsqrt adds 1e-12, matching the operators' default
      // epsilons. inverse adds 1e-4 for the same reason.
      expected.push_back(c.reference(v));
    }
    EXPECT_EQ(out.shape, (std::vector<std::int64_t>{7, 13})) << c.op;
    expectClose(out.values, expected, 2e-6, c.op);
  }
}

TEST(ElementwiseTest, RoundIsHalfToEvenAndClipAndParametricActivations) {
  const std::vector<float> x{-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 0.4f, -7.f};
  const auto rounded = OperatorHarness("round").input("x", {"fp32", {8}, x}).runOne("fp32", 1);
  // Halves round to even: -2.5 and -1.5 both give -2, 0.5 gives 0, and -0.5 gives -0.
  EXPECT_EQ(rounded.values, (std::vector<float>{-2, -2, -0, 0, 2, 2, 0, -7}));
  const auto clipped = OperatorHarness("clip")
                           .input("x", {"fp32", {8}, x})
                           .floatScalar("alpha", -1)
                           .floatScalar("beta", 1)
                           .runOne("fp32", 1);
  EXPECT_EQ(clipped.values, (std::vector<float>{-1, -1, -0.5f, 0.5f, 1, 1, 0.4f, -1}));
  const auto leaky = OperatorHarness("leaky_relu")
                         .input("x", {"fp32", {8}, x})
                         .floatScalar("alpha", 0.1f)
                         .runOne("fp32", 1);
  std::vector<double> expected;
  for (float v : x) {
    expected.push_back(v >= 0 ? v : 0.1 * v);
  }
  expectClose(leaky.values, expected, 1e-7, "leaky_relu");
  const auto hard = OperatorHarness("sigmoid_hard")
                        .input("x", {"fp32", {8}, x})
                        .floatScalar("alpha", 1.0f / 6)
                        .floatScalar("beta", 0.5f)
                        .runOne("fp32", 1);
  expected.clear();
  for (float v : x) {
    // The hard sigmoid is clamp(alpha·x + beta, 0, 1), with alpha = 1/6 and beta = 0.5.
    expected.push_back(std::clamp(v / 6.0 + 0.5, 0.0, 1.0));
  }
  expectClose(hard.values, expected, 1e-7, "sigmoid_hard");
}

struct ParametricCase {
  std::string op;
  // Each scalar parameter is passed by name to the harness before the run.
  std::vector<std::pair<std::string, float>> scalars;  // alpha, beta, ...
  std::function<double(double)> reference;
};

TEST(ElementwiseTest, ParametricActivationsMatchReference) {
  const double sqrt2OverPi = std::sqrt(2.0 / 3.14159265358979323846);
  const std::vector<ParametricCase> cases{
      {"elu", {{"alpha", 0.7f}}, [](double x) { return x > 0 ? x : 0.7 * std::expm1(x); }},
      {"clamped_relu",
       {{"alpha", 0.3f}, {"beta", 1.5f}},
       [](double x) { return x >= 0 ? std::min(1.5, x) : std::min(1.5, 0.3 * x); }},
      {"linear_activation",
       {{"alpha", -2.0f}, {"beta", 0.5f}},
       [](double x) { return -2.0 * x + 0.5; }},
      {"scaled_tanh",
       {{"alpha", 1.7f}, {"beta", 0.6f}},
       [](double x) { return 1.7 * std::tanh(0.6 * x); }},
      {"thresholded_relu", {{"alpha", 0.4f}}, [](double x) { return x >= 0.4 ? x : 0.0; }},
      {"gelu",
       {},
       [&](double x) {
         return 0.5 * x * (1 + std::tanh(sqrt2OverPi * (x + 0.044715 * x * x * x)));
       }},
      {"gelu", {}, [](double x) { return x / (1 + std::exp(-1.702 * x)); }},
  };
  // Modes are handed out in the order the gelu cases appear: the first gets the tanh form and the
  // second the sigmoid form. Reordering the cases breaks the pairing.
  const std::vector<std::string> geluModes{"TANH_APPROXIMATION", "SIGMOID_APPROXIMATION"};
  const auto x = randomValues(35, 8, -4, 4);
  std::size_t gelu = 0;
  for (const ParametricCase& c : cases) {
    OperatorHarness harness(c.op);
    harness.input("x", {"fp32", {5, 7}, x});
    for (const auto& [name, value] : c.scalars) {
      harness.floatScalar(name, value);
    }
    if (c.op == "gelu") {
      harness.text("mode", geluModes.at(gelu++));
    }
    std::vector<double> expected;
    for (float v : x) {
      expected.push_back(c.reference(v));
    }
    expectClose(harness.runOne("fp32", 2).values, expected, 2e-6, c.op);
  }
  // Per-channel parameters on axis 1, with inputs far outside exp's float range.
  const std::vector<float> cx{-100, -1, 0.5f, 100, -3, 2, 90, -90};
  const std::vector<float> alpha{0.5f, 2};
  const std::vector<float> beta{1, 3};
  const auto prelu = OperatorHarness("prelu")
                         .input("x", {"fp32", {2, 2, 2}, cx})
                         .constant("alpha", {"fp32", {2}, alpha})
                         .runOne("fp32", 3);
  const auto softplus = OperatorHarness("softplus_parametric")
                            .input("x", {"fp32", {2, 2, 2}, cx})
                            .constant("alpha", {"fp32", {2}, alpha})
                            .constant("beta", {"fp32", {2}, beta})
                            .runOne("fp32", 3);
  std::vector<double> expectedPrelu;
  std::vector<double> expectedSoftplus;
  for (std::size_t k = 0; k < cx.size(); ++k) {
    // In a {2,2,2} tensor the axis-1 index of flat position k is (k / 2) % 2. Positions 0, 1, 4
    // and 5 use channel 0, and 2, 3, 6 and 7 use channel 1.
    const std::size_t c = (k / 2) % 2;
    expectedPrelu.push_back(cx[k] > 0 ? cx[k] : alpha[c] * static_cast<double>(cx[k]));
    const double t = beta[c] * static_cast<double>(cx[k]);
    expectedSoftplus.push_back(alpha[c] * (std::max(t, 0.0) + std::log1p(std::exp(-std::fabs(t)))));
  }
  expectClose(prelu.values, expectedPrelu, 1e-7, "prelu");
  expectClose(softplus.values, expectedSoftplus, 2e-6, "softplus_parametric");
}

struct BinaryCase {
  std::string op;
  std::function<double(double, double)> reference;
};

// Broadcast index of an output position into an operand shape.
std::int64_t broadcastIndex(std::int64_t flat, const std::vector<std::int64_t>& out,
                            const std::vector<std::int64_t>& shape) {
  std::int64_t index = 0;
  std::int64_t stride = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::size_t axis = shape.size() - 1 - k;
    const std::size_t outAxis = out.size() - 1 - k;
    std::int64_t rest = flat;
    for (std::size_t j = out.size() - 1; j > outAxis; --j) {
      rest /= out[j];
    }
    const std::int64_t c = rest % out[outAxis];
    index += (shape[axis] == 1 ? 0 : c) * stride;
    stride *= shape[axis];
  }
  return index;
}

TEST(ElementwiseTest, BinaryOperatorsBroadcast) {
  const std::vector<BinaryCase> cases{
      {"add", [](double a, double b) { return a + b; }},
      {"sub", [](double a, double b) { return a - b; }},
      {"mul", [](double a, double b) { return a * b; }},
      {"real_div", [](double a, double b) { return a / b; }},
      {"floor_div", [](double a, double b) { return std::floor(a / b); }},
      {"mod", [](double a, double b) { return a - std::floor(a / b) * b; }},
      {"pow", [](double a, double b) { return std::pow(std::fabs(a), b); }},
      {"maximum", [](double a, double b) { return std::max(a, b); }},
      {"minimum", [](double a, double b) { return std::min(a, b); }},
  };
  const std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> shapes{
      {{3, 5}, {3, 5}}, {{3, 1}, {1, 5}},       {{2, 3, 5}, {5}},
      {{}, {2, 3}},     {{4, 1, 3}, {1, 2, 1}}, {{1, 7}, {}}};
  for (const BinaryCase& c : cases) {
    for (const auto& [xs, ys] : shapes) {
      std::int64_t xn = 1, yn = 1;
      for (auto d : xs)
        xn *= d;
      for (auto d : ys)
        yn *= d;
      auto x = randomValues(static_cast<std::size_t>(xn), 3, 0.5f, 4);
      auto y = randomValues(static_cast<std::size_t>(yn), 4, -3, 3);
      if (c.op == "pow") {
        // pow gets bases in [0.5,2], so with exponents in [-3,3] the results stay between 1/8 and
        // 8. The fabs in the reference has no effect on these positive bases.
        x = randomValues(static_cast<std::size_t>(xn), 3, 0.5f, 2);
      }
      const auto out = OperatorHarness(c.op)
                           .input("x", {"fp32", xs, x})
                           .input("y", {"fp32", ys, y})
                           .runOne("fp32", static_cast<int>(std::max(xs.size(), ys.size())));
      std::vector<double> expected;
      for (std::int64_t k = 0; k < static_cast<std::int64_t>(out.values.size()); ++k) {
        expected.push_back(
            c.reference(x[broadcastIndex(k, out.shape, xs)], y[broadcastIndex(k, out.shape, ys)]));
      }
      expectClose(out.values, expected, 2e-6, c.op);
    }
  }
}

TEST(ElementwiseTest, IntegerArithmeticIsExactWithPythonSigns) {
  // 2147483520 is exactly representable in float. Adding 1000 to it passes the int32 maximum,
  // which the add check relies on.
  const HarnessTensor x{"int32", {6}, {7, -7, 7, -7, 2147483520.0f, 0}};
  const HarnessTensor y{"int32", {6}, {2, 2, -2, -2, 1000, 3}};
  auto run = [&](const std::string& op) {
    return OperatorHarness(op).input("x", x).input("y", y).runOne("int32", 1).values;
  };
  // floor_div rounds toward negative infinity: -7 / 2 = -4 and 7 / -2 = -4. real_div truncates
  // instead, giving -3 for both.
  EXPECT_EQ(run("floor_div"), (std::vector<float>{3, -4, -4, 3, 2147483, 0}));
  // The remainder follows the divisor's sign: -7 mod 2 = 1 and 7 mod -2 = -1.
  EXPECT_EQ(run("mod"), (std::vector<float>{1, 1, -1, -1, 520, 0}));
  EXPECT_EQ(run("real_div"), (std::vector<float>{3, -3, -3, 3, 2147483, 0}));
  EXPECT_LT(run("add")[4], 0.0f) << "int32 addition wraps on overflow";
  // pow wraps like repeated int32 multiplication and truncates negative powers toward zero.
  const std::vector<float> bases{-1, 3, 3, 2, 1, -1, -1, 7};
  // The exponent 65 makes -1 odd-powered, while 40 and 70 make 3's powers wrap around int32. The
  // negative exponents cover 2^-1 truncating to 0 and ±1 bases, and 0 gives 1.
  const std::vector<float> exponents{65, 40, 70, -1, -5, -3, -4, 0};
  std::vector<float> expected;
  for (std::size_t k = 0; k < bases.size(); ++k) {
    const auto base = static_cast<std::int64_t>(bases[k]);
    const auto exponent = static_cast<std::int64_t>(exponents[k]);
    // Builds the expected wrapped power by plain repeated uint32 multiplication, independent of
    // the operator's square-and-multiply loop.
    std::uint32_t power = 1;
    for (std::int64_t n = 0; n < exponent; ++n) {
      power *= static_cast<std::uint32_t>(base);
    }
    const double inverse = exponent < 0 ? std::trunc(std::pow(base, exponent)) : 0;
    expected.push_back(exponent < 0 ? static_cast<float>(inverse)
                                    : static_cast<float>(static_cast<std::int32_t>(power)));
  }
  EXPECT_EQ(OperatorHarness("pow")
                .input("x", {"int32", {8}, bases})
                .input("y", {"int32", {8}, exponents})
                .runOne("int32", 1)
                .values,
            expected);
}

TEST(ElementwiseTest, ComparisonsAndLogicGiveBools) {
  const HarnessTensor x{"fp32", {2, 3}, {1, 2, 3, 4, 5, 6}};
  const HarnessTensor y{"fp32", {3}, {2, 2, 7}};
  // x {2,3} is compared against y {3}, so each row of x meets y = {2,2,7}.
  const std::vector<std::pair<std::string, std::vector<float>>> cases{
      {"equal", {0, 1, 0, 0, 0, 0}},   {"not_equal", {1, 0, 1, 1, 1, 1}},
      {"greater", {0, 0, 0, 1, 1, 0}}, {"greater_equal", {0, 1, 0, 1, 1, 0}},
      {"less", {1, 0, 1, 0, 0, 1}},    {"less_equal", {1, 1, 1, 0, 0, 1}}};
  for (const auto& [op, expected] : cases) {
    EXPECT_EQ(OperatorHarness(op).input("x", x).input("y", y).runOne("bool", 2).values, expected)
        << op;
  }
  const HarnessTensor a{"bool", {4}, {0, 0, 1, 1}};
  const HarnessTensor b{"bool", {4}, {0, 1, 0, 1}};
  EXPECT_EQ(OperatorHarness("logical_and").input("x", a).input("y", b).runOne("bool", 1).values,
            (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(OperatorHarness("logical_xor").input("x", a).input("y", b).runOne("bool", 1).values,
            (std::vector<float>{0, 1, 1, 0}));
  EXPECT_EQ(OperatorHarness("logical_not").input("x", a).runOne("bool", 1).values,
            (std::vector<float>{1, 1, 0, 0}));
}

TEST(ElementwiseTest, CastRoundsSaturatesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 1.00048828125 is 1 + 2^-11, exactly halfway between 1 and the next fp16 value, so ties-to-even
  // gives 1. 70000 exceeds the largest finite fp16 and becomes infinity.
  const HarnessTensor x{"fp32", {7}, {1.00048828125f, 70000, -3.7f, 3.7f, 3e10f, nan, 0}};
  const auto half = OperatorHarness("cast").input("x", x).text("dtype", "fp16").runOne("fp16", 1);
  EXPECT_EQ(half.values[0], 1.0f) << "ties to even in fp16";
  EXPECT_EQ(half.values[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(half.values[2], roundToHalf(-3.7f));
  const auto ints = OperatorHarness("cast").input("x", x).text("dtype", "int32").runOne("int32", 1);
  // Integer casts truncate toward zero and saturate, so 3e10 becomes the int32 maximum and NaN
  // becomes 0.
  EXPECT_EQ(ints.values, (std::vector<float>{1, 70000, -3, 3, 2147483647.0f, 0, 0}));
  const auto flags = OperatorHarness("cast").input("x", x).text("dtype", "bool").runOne("bool", 1);
  // NaN casts to 1 because the bool conversion tests only for nonzero.
  EXPECT_EQ(flags.values, (std::vector<float>{1, 1, 1, 1, 1, 1, 0}));
}

TEST(ElementwiseTest, SelectBroadcastsAllThreeOperands) {
  // cond {2,1}, a {3} and b scalar broadcast to {2,3}. The first row takes a and the second takes
  // b's -1.
  const auto out = OperatorHarness("select")
                       .input("cond", {"bool", {2, 1}, {1, 0}})
                       .input("a", {"fp32", {3}, {1, 2, 3}})
                       .input("b", {"fp32", {}, {-1}})
                       .runOne("fp32", 2);
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(out.values, (std::vector<float>{1, 2, 3, -1, -1, -1}));
}

TEST(ElementwiseTest, IncompatibleShapesFailThePrediction) {
  try {
    OperatorHarness("add")
        .input("x", {"fp32", {2, 3}, std::vector<float>(6)})
        .input("y", {"fp32", {4}, std::vector<float>(4)})
        .runOne("fp32", 2);
    FAIL();
  } catch (const ModelRuntimeError& error) {
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::predictionFailed);
    EXPECT_NE(std::string(error.what()).find("do not broadcast"), std::string::npos);
  }
}

}  // namespace
}  // namespace modelruntime
