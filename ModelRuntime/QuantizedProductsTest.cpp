// Products a network quantizes itself run in integers: linear (with its fused activation and
// residual), 1×1 convolution and matmul by a constant, from each form of quantized weight, give
// within 1e-2 of their range what the network gives with the fusion off (the float round trip:
// quantize, dequantize, multiply in fp32), in every kernel this CPU runs. Where the quantization
// does not fit an integer product, the product stays in float and the results stay the same.

#include "ModelRuntime/QuantizedProducts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/PrecisionPolicy.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/PlannedSteps.h"
#include "ModelRuntime/Testing/QuantizedOps.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"
#include "ModelRuntime/operators/QuantizedGemm.h"

namespace modelruntime {
namespace {

// Sets an environment variable for the scope.
class ScopedVariable {
 public:
  // The variable is set, replacing any current value, only when value is non-null. The destructor
  // unsets it either way.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    }
  }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// Loads the model anew on the CPU with three threads for every call, then runs one prediction.
NamedArrays predict(const std::string& path, const NamedArrays& inputs) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  configuration.threadCount = 3;
  return Model::load(path, configuration)->predict(inputs);
}

// Every output of `actual` within `share` of the range of the same output of `expected`.
void expectWithinRange(const NamedArrays& actual, const NamedArrays& expected, double share,
                       const std::string& label) {
  for (const auto& [name, array] : expected) {
    const std::vector<float> want = array.toFloats();
    const std::vector<float> got = actual.at(name).toFloats();
    ASSERT_EQ(got.size(), want.size()) << label << " " << name;
    const auto [low, high] = std::minmax_element(want.begin(), want.end());
    // The tolerance follows the spread of the expected output. For example, with share 1e-2 and
    // outputs from -3 to 5, the bound is 0.08. The 1e-6 floor keeps a constant output from forcing
    // exact equality.
    const double range = std::max<double>(*high - *low, 1e-6);
    double worst = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, std::fabs(static_cast<double>(got[k]) - want[k]));
    }
    EXPECT_LE(worst, share * range) << label << " " << name;
  }
}

std::vector<std::int32_t> randomBytes(std::size_t count, int low, int high, unsigned seed) {
  // A fixed seed gives uniform integers in [low, high], inclusive, so every run writes the same
  // model.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> values(low, high);
  std::vector<std::int32_t> bytes(count);
  for (std::int32_t& b : bytes) {
    b = values(random);
  }
  return bytes;
}

// x [6, 40] → linear 64 + relu → linear 40 + x (uint8 activations); xc [1, 40, 7] → 1×1 conv 24
// with a block-wise (per output channel) weight; x → matmul by [40, 16] dequantized per column
// from uint8 with zero point 128.
TEST(QuantizedProductsTest, QuantizedOperandsAroundProductsComputeInIntegers) {
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.input("x", "fp32", {6, 40});
  w.input("xc", "fp32", {1, 40, 7});
  // The single quantized x feeds both the first linear and the matmul.
  const std::string q1 = writeQuantizedActivation(w, "x", "x_dq", {6, 40}, {0.02f, -3, "int8"});
  w.op("linear", {{"h", "fp32", {6, 64}}},
       {{"x", q1},
        {"weight", writeQuantizedWeight(w, "w1", {64, 40}, randomValues(64 * 40, 1))},
        {"bias", w.constant("b1", "fp32", {64}, randomValues(64, 2))}});
  w.op("relu", {{"r", "fp32", {6, 64}}}, {{"x", "h"}});
  const std::string q2 = writeQuantizedActivation(w, "r", "r_dq", {6, 64}, {0.01f, 9, "uint8"});
  w.op("linear", {{"o", "fp32", {6, 40}}},
       {{"x", q2}, {"weight", writeQuantizedWeight(w, "w2", {40, 64}, randomValues(40 * 64, 3))}});
  // The test later expects exactly four quantized_product steps and nothing else. So the relu and
  // this add must end up inside the linear steps.
  w.op("add", {{"y", "fp32", {6, 40}}}, {{"x", "o"}, {"y", "x"}});
  w.output("y");

  const std::string q3 =
      writeQuantizedActivation(w, "xc", "xc_dq", {1, 40, 7}, {0.015f, 4, "int8"});
  // A [24, 40, 1] weight with a [24, 1, 1] scale gives axis 0, the conv's channel axis. Bytes in
  // [-127, 127] with no zero point already fit int8.
  w.op("constexpr_blockwise_shift_scale", {{"wc", "fp32", {24, 40, 1}}},
       {{"data",
         w.constantBytes("wc_data", "int8", {24, 40, 1}, randomBytes(24 * 40, -127, 127, 4))},
        {"scale", w.constant("wc_scale", "fp32", {24, 1, 1}, randomValues(24, 5))}});
  w.op("conv", {{"c", "fp32", {1, 24, 7}}},
       {{"x", q3}, {"weight", "wc"}, {"pad_type", w.constantString("valid", "valid")}});
  w.output("c");

  // Subtracting zero point 128 maps 0..255 onto -128..127. Axis 1 matches the channel axis of an
  // untransposed [40, 16] second operand.
  w.op("dequantize", {{"wm", "fp32", {40, 16}}},
       {{"input", w.constantBytes("wm_data", "uint8", {40, 16}, randomBytes(40 * 16, 0, 255, 6))},
        {"scale", w.constant("wm_scale", "fp32", {16}, randomValues(16, 7))},
        {"zero_point", w.constantInts("wm_zero", "uint8", {}, {128})},
        {"axis", w.constantInts("wm_axis", "int32", {}, {1})}});
  w.op("matmul", {{"m", "fp32", {6, 16}}}, {{"x", q1}, {"y", "wm"}});
  w.output("m");

  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  w.write(path);
  const NamedArrays inputs{{"x", MultiArray::fromFloats({6, 40}, randomValues(6 * 40, 8))},
                           {"xc", MultiArray::fromFloats({1, 40, 7}, randomValues(40 * 7, 9))}};
  NamedArrays roundTrip;
  {
    // With the fusion off, all three quantize steps stay in the plan and the reference outputs are
    // the float round trip.
    const ScopedVariable off(kForceFp32Variable, "1");
    const std::vector<std::string> steps = plannedSteps(path);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "quantize"), 3);
    roundTrip = predict(path, inputs);
  }
  const std::vector<std::pair<QuantizedKernel, const char*>> kernels{
      {QuantizedKernel::oneDnn, "onednn"},
      {QuantizedKernel::pairs, "pairs"},
      {QuantizedKernel::portable, "portable"}};
  // Each kernel this CPU runs is chosen in turn through its environment variable. Each must fuse
  // all four products and stay within 1% of each output's range.
  for (const auto& [kernel, name] : kernels) {
    if (!cpuRunsQuantizedKernel(kernel)) {
      continue;
    }
    const ScopedVariable chosen("MERVANE_RUNTIME_INT8_KERNEL", name);
    EXPECT_EQ(plannedSteps(path), std::vector<std::string>(4, "quantized_product")) << name;
    expectWithinRange(predict(path, inputs), roundTrip, 1e-2, name);
  }
}

// The variants of x [5, 32] → quantize → dequantize → linear 12 that stay in float.
struct Unfitting {
  std::string label;
  std::vector<std::string> steps;  // planned with the fusion on
};

// Builds the same base net for every case, with one change per label that keeps a product from
// fusing, except in the output case.
void writeUnfitting(ModelFolderWriter& w, const std::string& label) {
  w.input("x", "fp32", {5, 32});
  const std::string type = w.constantString("s8", "int8");
  const std::string scale = w.constant("sx", "fp32", {}, {0.02f});
  const std::string zero = w.constantInts("zx", "int8", {}, {2});
  std::string quantizeScale = scale;
  std::string dequantizeScale = scale;
  if (label == "per-channel activation scale") {
    std::vector<float> scales = randomValues(32, 11);
    for (float& v : scales) {
      v = 0.01f + 0.01f * std::fabs(v);
    }
    quantizeScale = dequantizeScale = w.constant("sv", "fp32", {32}, scales);
  } else if (label == "dequantize scale differs") {
    dequantizeScale = w.constant("sd", "fp32", {}, {0.021f});
  }
  const bool perChannel = label == "per-channel activation scale";
  std::vector<ModelFolderWriter::Arg> quantizeArgs{
      {"input", "x"}, {"scale", quantizeScale}, {"zero_point", zero}, {"output_dtype", type}};
  std::vector<ModelFolderWriter::Arg> dequantizeArgs{
      {"input", "xq"}, {"scale", dequantizeScale}, {"zero_point", zero}};
  // 32 scales with axis 1 make the activation quantization per-channel, but fusion needs one scale
  // for the whole tensor.
  if (perChannel) {
    const std::string one = w.constantInts("ax1", "int32", {}, {1});
    const std::string zeros = w.constantInts("zv", "int8", {32}, std::vector<std::int64_t>(32, 2));
    quantizeArgs = {{"input", "x"},
                    {"scale", quantizeScale},
                    {"zero_point", zeros},
                    {"axis", one},
                    {"output_dtype", type}};
    dequantizeArgs = {
        {"input", "xq"}, {"scale", dequantizeScale}, {"zero_point", zeros}, {"axis", one}};
  }
  w.op("quantize", {{"xq", "int8", {5, 32}}}, quantizeArgs);
  w.op("dequantize", {{"xd", "fp32", {5, 32}}}, dequantizeArgs);
  std::string weight;
  // Scale [12, 2] varies along two axes of the [12, 32] data, so no single channel axis exists.
  if (label == "block-wise weight scale") {
    w.op("constexpr_blockwise_shift_scale", {{"w", "fp32", {12, 32}}},
         {{"data", w.constantBytes("wd", "int8", {12, 32}, randomBytes(12 * 32, -127, 127, 12))},
          {"scale", w.constant("ws", "fp32", {12, 2}, randomValues(24, 13))}});
    weight = "w";
  } else if (label == "weight beyond int8 after its zero point") {
    w.op("constexpr_affine_dequantize", {{"w", "fp32", {12, 32}}},
         {{"quantized_data",
           w.constantBytes("wd", "uint8", {12, 32}, randomBytes(12 * 32, 0, 255, 12))},
          {"scale", w.constant("ws", "fp32", {}, {0.01f})},
          {"zero_point", w.constantInts("wz", "uint8", {}, {0})},
          {"axis", w.constantInts("wa", "int32", {}, {0})}});
    weight = "w";
  } else {
    weight = writeQuantizedWeight(w, "w", {12, 32}, randomValues(12 * 32, 12));
  }
  w.op("linear", {{"y", "fp32", {5, 12}}}, {{"x", "xd"}, {"weight", weight}});
  w.output("y");
  // Reading xq as an output keeps its quantize step. The dequantize has no reader after fusion, so
  // it is removed.
  if (label == "quantized value also an output") {
    w.output("xq");
  }
}

TEST(QuantizedProductsTest, ProductsStayInFloatWhereTheQuantizationDoesNotFit) {
  // Without a quantized kernel nothing fuses, so the expected step lists would not hold.
  if (!quantizedKernel()) {
    GTEST_SKIP() << "this CPU computes quantized products in float";
  }
  const std::vector<std::string> unfused{"quantize", "dequantize", "linear"};
  const std::vector<Unfitting> cases{
      // The product still reads the float input; the quantize stays for its other reader.
      {"quantized value also an output", {"quantize", "quantized_product"}},
      {"per-channel activation scale", unfused},
      {"dequantize scale differs", unfused},
      {"block-wise weight scale", unfused},
      {"weight beyond int8 after its zero point", unfused},
  };
  TestFolder folder;
  const NamedArrays inputs{{"x", MultiArray::fromFloats({5, 32}, randomValues(5 * 32, 14))}};
  for (const Unfitting& c : cases) {
    ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
    writeUnfitting(w, c.label);
    // Each case gets its own file, named by its index in `cases`.
    const std::string path = folder.file(std::to_string(&c - cases.data()) + ".mlmodelc");
    w.write(path);
    EXPECT_EQ(plannedSteps(path), c.steps) << c.label;
    const NamedArrays fused = predict(path, inputs);
    // Set only after the fused prediction, so only the second run takes the float round trip. The
    // scope ends with each iteration.
    const ScopedVariable off(kForceFp32Variable, "1");
    const NamedArrays roundTrip = predict(path, inputs);
    // Unfused cases run the same float steps both times and must match exactly. The fused case is
    // allowed 1% of the range.
    expectWithinRange(fused, roundTrip, c.steps == unfused ? 0.0 : 1e-2, c.label);
  }
}

}  // namespace
}  // namespace modelruntime
