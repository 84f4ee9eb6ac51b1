// conv over a table of geometries (1-D to 3-D, strides, dilations, every pad type, groups,
// batches, odd sizes, bias or none, constant or computed weights), fast and reference kernels,
// against direct loops in double precision; two models convolving at once on their own threads;
// conv_transpose (grouped, dilated, strided, 1-D and 2-D, every pad type, an output_shape beyond
// the computed size), fast and reference kernels, against its scatter form computed in double
// precision.

#include <gtest/gtest.h>

#include <thread>

#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// One geometry to test. pad holds a before and after pair per spatial axis (pad[2i], pad[2i+1])
// and is read only when padType is "custom". bias false leaves out the bias constant.
// constantWeight false feeds the weight as a runtime input instead of a constant.
struct ConvCase {
  std::string label;
  std::int64_t batch, cin, cout, groups;
  std::vector<std::int64_t> spatial, kernel, strides, dilations, pad;
  std::string padType;
  bool bias = true;
  bool constantWeight = true;
};

// An empty list gives 1.
std::int64_t product(const std::vector<std::int64_t>& values) {
  std::int64_t n = 1;
  for (std::int64_t v : values)
    n *= v;
  return n;
}

// The leading dimensions followed by the spatial ones.
std::vector<std::int64_t> joined(std::vector<std::int64_t> lead,
                                 const std::vector<std::int64_t>& spatial) {
  // For example, lead {2, 3} and spatial {9, 31} give {2, 3, 9, 31}.
  lead.insert(lead.end(), spatial.begin(), spatial.end());
  return lead;
}

// Every output sums its group's input channels through every tap at o·stride + k·dilation −
// before; taps in the padding read zero. Spatial axes right-aligned in three slots.
std::vector<double> referenceConv(const ConvCase& c, const std::vector<float>& x,
                                  const std::vector<float>& w, const std::vector<float>& b,
                                  std::vector<std::int64_t>& outShape) {
  const std::size_t s = c.spatial.size();
  std::int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, st[3] = {1, 1, 1}, d[3] = {1, 1, 1};
  std::int64_t before[3] = {0, 0, 0}, out[3] = {1, 1, 1};
  outShape = {c.batch, c.cout};
  for (std::size_t i = 0; i < s; ++i) {
    // Right-aligns the spatial axes: a 1-D case fills only slot 2, so slots 0 and 1 keep size 1,
    // kernel 1 and stride 1, and the three-axis index formulas below still hold.
    const std::size_t a = 3 - s + i;
    in[a] = c.spatial[i], k[a] = c.kernel[i], st[a] = c.strides[i], d[a] = c.dilations[i];
    // Span the dilated kernel covers; kernel 3 with dilation 2 spans 5 inputs.
    const std::int64_t effective = (k[a] - 1) * d[a] + 1;
    std::int64_t total = 0;
    if (c.padType == "custom") {
      before[a] = c.pad[2 * i];
      total = c.pad[2 * i] + c.pad[2 * i + 1];
    } else if (c.padType != "valid") {
      // "same" and "same_lower" aim for ceil(in / stride) outputs. For axis 1 of "2-D strided and
      // dilated" (in 29, stride 3, kernel 2, dilation 2, effective 3): size 10, total max(0, 9·3 +
      // 3 − 29) = 1, so "same" puts 0 before and "same_lower" puts 1 before.
      const std::int64_t size = (in[a] + st[a] - 1) / st[a];
      total = std::max<std::int64_t>(0, (size - 1) * st[a] + effective - in[a]);
      before[a] = c.padType == "same" ? total / 2 : total - total / 2;
    }
    // Continuing that example: (29 + 1 − 3) / 3 + 1 = 10. For "padding wider than the kernel" (in
    // 5, pads 3 and 4, effective 2): (5 + 7 − 2) / 1 + 1 = 11.
    out[a] = (in[a] + total - effective) / st[a] + 1;
    outShape.push_back(out[a]);
  }
  // Assumes groups divides both cin and cout, as every case does.
  const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
  const std::int64_t inSize = in[0] * in[1] * in[2], outSize = out[0] * out[1] * out[2];
  const std::int64_t taps = k[0] * k[1] * k[2];
  std::vector<double> y(static_cast<std::size_t>(c.batch * c.cout * outSize));
  for (std::int64_t n = 0; n < c.batch; ++n)
    for (std::int64_t o = 0; o < c.cout; ++o)
      for (std::int64_t p = 0; p < outSize; ++p) {
        // Splits the flat position into three row-major coordinates, matching the right-aligned
        // slots.
        const std::int64_t o0 = p / (out[1] * out[2]), o1 = p / out[2] % out[1], o2 = p % out[2];
        double sum = c.bias ? b[o] : 0.0;
        for (std::int64_t ci = 0; ci < cinG; ++ci)
          for (std::int64_t t = 0; t < taps; ++t) {
            const std::int64_t k0 = t / (k[1] * k[2]), k1 = t / k[2] % k[1], k2 = t % k[2];
            const std::int64_t i0 = o0 * st[0] + k0 * d[0] - before[0];
            const std::int64_t i1 = o1 * st[1] + k1 * d[1] - before[1];
            const std::int64_t i2 = o2 * st[2] + k2 * d[2] - before[2];
            if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2])
              continue;
            // Output channel o lies in group o / coutG, whose input channels start at that group
            // times cinG. In "2-D grouped" (cin 6, cout 9, groups 3), cinG 2 and coutG 3, so o = 4
            // reads channels 2 and 3.
            const std::int64_t channel = n * c.cin + o / coutG * cinG + ci;
            // Weights use the [cout, cin/groups, taps] layout of wShape, and products accumulate
            // in double.
            sum += static_cast<double>(x[channel * inSize + (i0 * in[1] + i1) * in[2] + i2]) *
                   w[(o * cinG + ci) * taps + t];
          }
        y[(n * c.cout + o) * outSize + p] = sum;
      }
  return y;
}

TEST(ConvolutionTest, ConvMatchesDirectLoops) {
  const std::vector<ConvCase> cases{
      {"one channel, long stride", 2, 1, 6, 1, {200}, {7}, {3}, {1}, {0, 0}, "valid", false},
      {"odd sizes", 1, 5, 7, 1, {53}, {3}, {1}, {1}, {0, 0}, "same"},
      {"grouped, dilated", 3, 4, 6, 2, {30}, {3}, {1}, {2}, {2, 1}, "custom"},
      {"strided and dilated", 2, 3, 5, 1, {41}, {4}, {2}, {3}, {5, 2}, "custom"},
      {"padding wider than the kernel", 1, 2, 3, 1, {5}, {2}, {1}, {1}, {3, 4}, "custom"},
      {"many output channels, few positions", 1, 3, 42, 1, {10}, {3}, {1}, {1}, {1, 1}, "custom"},
      {"positions across many tiles", 1, 2, 5, 1, {1000}, {5}, {1}, {1}, {0, 0}, "valid"},
      {"2-D strided", 1, 3, 5, 1, {9, 31}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "custom"},
      {"2-D strided and dilated",
       1,
       2,
       6,
       1,
       {11, 29},
       {3, 2},
       {2, 3},
       {2, 2},
       {0, 0, 0, 0},
       "same"},
      {"2-D one channel", 1, 1, 8, 1, {6, 50}, {3, 3}, {1, 1}, {1, 1}, {0, 0, 0, 0}, "same"},
      {"2-D pointwise, strided",
       2,
       4,
       4,
       1,
       {7, 9},
       {1, 1},
       {2, 2},
       {1, 1},
       {0, 0, 0, 0},
       "valid",
       false},
      {"2-D grouped", 2, 6, 9, 3, {5, 8}, {2, 3}, {1, 1}, {2, 1}, {0, 0, 0, 0}, "same_lower"},
      {"2-D rows in several slices",
       1,
       30,
       4,
       1,
       {5, 40},
       {3, 3},
       {1, 1},
       {1, 1},
       {1, 1, 1, 1},
       "custom"},
      {"3-D", 1, 2, 3, 1, {3, 4, 5}, {2, 2, 2}, {1, 2, 1}, {1, 1, 1}, {1, 0, 0, 1, 1, 1}, "custom"},
      {"depthwise", 1, 8, 8, 8, {40}, {9}, {1}, {1}, {0, 0}, "same"},
      {"pointwise, batch and bias", 2, 5, 7, 1, {53}, {1}, {1}, {1}, {0, 0}, "valid"},
      {"2-D pointwise", 1, 3, 17, 1, {4, 9}, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, "same", false},
      {"pointwise, padded", 1, 3, 4, 1, {6}, {1}, {1}, {1}, {1, 2}, "custom"},
      {"computed weight",
       2,
       3,
       5,
       1,
       {6, 7},
       {3, 3},
       {1, 2},
       {1, 1},
       {0, 0, 0, 0},
       "same",
       true,
       false},
  };
  for (const ConvCase& c : cases) {
    const std::int64_t taps = product(c.kernel);
    const auto x = randomValues(static_cast<std::size_t>(c.batch * c.cin * product(c.spatial)), 31);
    // The count matches wShape: cout · (cin/groups) · kernel taps.
    const auto w = randomValues(static_cast<std::size_t>(c.cout * (c.cin / c.groups) * taps), 32);
    const auto b = randomValues(static_cast<std::size_t>(c.cout), 33);
    const auto xShape = joined({c.batch, c.cin}, c.spatial);
    const auto wShape = joined({c.cout, c.cin / c.groups}, c.kernel);
    std::vector<std::int64_t> outShape;
    const auto expected = referenceConv(c, x, w, b, outShape);
    OperatorHarness harness("conv");
    harness.input("x", {"fp32", xShape, x})
        .ints("strides", c.strides)
        .ints("dilations", c.dilations)
        .ints("pad", c.pad)
        .text("pad_type", c.padType)
        .intScalar("groups", c.groups);
    // Covers both a weight known at load and one known only at run time.
    if (c.constantWeight) {
      harness.constant("weight", {"fp32", wShape, w});
    } else {
      harness.input("weight", {"fp32", wShape, w});
    }
    if (c.bias) {
      harness.constant("bias", {"fp32", {c.cout}, b});
    }
    // The same harness runs the fast kernels first and then the reference kernels, and both must
    // match the one double-precision result.
    for (bool reference : {false, true}) {
      const std::string label = c.label + (reference ? ", reference" : "");
      // The second argument is the rank of x.
      const auto y = harness.runOne("fp32", static_cast<int>(xShape.size()), reference);
      EXPECT_EQ(y.shape, outShape) << label;
      expectClose(y.values, expected, 1e-5, label);
    }
  }
}

// A stack of convolutions as the embedding networks use them: 2-D, strided, one input channel
// first, many rows later.
std::string writeConvStack(const TestFolder& folder, const std::string& name) {
  ModelFolderWriter w;
  // One input channel, 12 × 90.
  w.input("x", "fp32", {1, 1, 12, 90});
  w.constantInts("one", "int32", {2}, {1, 1});
  w.constantInts("two", "int32", {2}, {2, 2});
  w.constantString("same", "same");
  // 1 → 8 channels, 3 × 3, stride 1 with "same" padding keeps 12 × 90; 72 = 8·1·3·3 weights.
  w.op("conv", {{"a", "fp32", {1, 8, 12, 90}}},
       {{"x", "x"},
        {"weight", w.constant("wa", "fp32", {8, 1, 3, 3}, randomValues(72, 41))},
        {"bias", w.constant("ba", "fp32", {8}, randomValues(8, 42))},
        {"strides", "one"},
        {"pad_type", "same"}});
  w.op("relu", {{"r", "fp32", {1, 8, 12, 90}}}, {{"x", "a"}});
  // 8 → 40 channels, stride 2, "same": ceil(12/2) = 6 and ceil(90/2) = 45; 2880 = 40·8·3·3
  // weights, with no bias.
  w.op("conv", {{"y", "fp32", {1, 40, 6, 45}}},
       {{"x", "r"},
        {"weight", w.constant("wb", "fp32", {40, 8, 3, 3}, randomValues(2880, 43))},
        {"strides", "two"},
        {"pad_type", "same"}});
  w.output("y");
  const std::string path = folder.file(name);
  w.write(path);
  return path;
}

TEST(ConvolutionTest, TwoModelsConvolveAtOnceOnTheirOwnThreads) {
  TestFolder folder;
  const std::string path = writeConvStack(folder, "stack.mlmodelc");
  const std::vector<float> x = randomValues(12 * 90, 44);
  const NamedArrays inputs{{"x", MultiArray::fromFloats({1, 1, 12, 90}, x)}};
  // The expected output comes from the reference kernels on the main thread, before either worker
  // starts.
  ModelConfiguration reference;
  reference.referenceKernels = true;
  const std::vector<float> expected =
      Model::load(path, reference)->predict(inputs).at("y").toFloats();
  std::vector<double> wanted(expected.begin(), expected.end());
  // One slot per thread; each thread writes only its own index, so the threads share no result.
  std::vector<std::vector<float>> results(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    // k is captured by value so each thread keeps its own index; everything else is by reference
    // and outlives the threads through the joins below.
    threads.emplace_back([&, k] {
      ModelConfiguration config;
      config.computeUnits = ComputeUnits::cpuOnly;
      // The two models use different thread counts (2 and 3), yet both must give the reference
      // result.
      config.threadCount = 2 + k;
      auto model = Model::load(path, config);
      // Repeated predictions on one loaded model; only the last result is kept and checked.
      for (int repeat = 0; repeat < 5; ++repeat) {
        results[k] = model->predict(inputs).at("y").toFloats();
      }
    });
  }
  // All threads are joined before results is read.
  for (std::thread& t : threads) {
    t.join();
  }
  for (int k = 0; k < 2; ++k) {
    expectClose(results[k], wanted, 1e-5, "model " + std::to_string(k));
  }
}

struct ConvTransposeCase {
  std::int64_t cin, cout, groups;
  std::vector<std::int64_t> spatial, kernel, strides, dilations, pad;
  std::string padType;
  // A whole shape such as {1, 2, 8}, or only the spatial sizes such as {9}; the reference takes
  // the last s entries, so either form works.
  std::vector<std::int64_t> outputShape;  // empty: the computed size; whole or spatial only
};

// Batch 1, one or two spatial dimensions: every input position adds its kernel taps at
// i·stride + k·dilation − before.
std::vector<double> referenceConvTranspose(const ConvTransposeCase& c, const std::vector<float>& x,
                                           const std::vector<float>& w, const std::vector<float>& b,
                                           std::vector<std::int64_t>& outShape) {
  const std::size_t s = c.spatial.size();
  std::vector<std::int64_t> in(2, 1), k(2, 1), st(2, 1), d(2, 1), before(2, 0), out(2, 1);
  outShape = {1, c.cout};
  for (std::size_t i = 0; i < s; ++i) {
    // Right-aligns up to two spatial axes, as referenceConv does with three.
    const std::size_t a = 2 - s + i;
    in[a] = c.spatial[i], k[a] = c.kernel[i], st[a] = c.strides[i], d[a] = c.dilations[i];
    // Unpadded size; for the first case (in 5, stride 3, kernel 3, dilation 2): 4·3 + 2·2 + 1 =
    // 17.
    const std::int64_t natural = (in[a] - 1) * st[a] + (k[a] - 1) * d[a] + 1;
    out[a] = natural;
    if (c.padType == "custom") {
      before[a] = c.pad[2 * i];
      // For the 2-D case, axis 0 (in 3, stride 2, kernel 2): natural 6, minus pads 1 and 0, gives
      // 5.
      out[a] = natural - c.pad[2 * i] - c.pad[2 * i + 1];
    } else if (c.padType == "same") {
      out[a] = in[a] * st[a];
      // "same" gives in·stride: 15 in the first case, and before (17 − 15) / 2 = 1 crops one
      // position at the start.
      before[a] = (natural - out[a]) / 2;
    }
    if (!c.outputShape.empty()) {
      // An explicit output_shape overrides the size. With "valid", natural 6 grows to 8, so
      // positions 6 and 7 get no taps and hold only bias.
      out[a] = c.outputShape[c.outputShape.size() - s + i];
    }
    outShape.push_back(out[a]);
  }
  std::vector<double> y(static_cast<std::size_t>(c.cout * out[0] * out[1]));
  for (std::int64_t o = 0; o < c.cout; ++o)
    for (std::int64_t p = 0; p < out[0] * out[1]; ++p)
      y[o * out[0] * out[1] + p] = b[o];
  const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
  // Input channel ci lies in group ci / cinG and feeds that group's coutG outputs; weights are
  // laid out [cin, cout/groups, k0, k1].
  for (std::int64_t ci = 0; ci < c.cin; ++ci)
    for (std::int64_t ol = 0; ol < coutG; ++ol)
      for (std::int64_t i0 = 0; i0 < in[0]; ++i0)
        for (std::int64_t i1 = 0; i1 < in[1]; ++i1)
          for (std::int64_t k0 = 0; k0 < k[0]; ++k0)
            for (std::int64_t k1 = 0; k1 < k[1]; ++k1) {
              const std::int64_t p0 = i0 * st[0] + k0 * d[0] - before[0];
              const std::int64_t p1 = i1 * st[1] + k1 * d[1] - before[1];
              // Taps that land outside the output, whether cropped by padding or before, are
              // dropped.
              if (p0 < 0 || p0 >= out[0] || p1 < 0 || p1 >= out[1])
                continue;
              const std::int64_t o = (ci / cinG) * coutG + ol;
              y[(o * out[0] + p0) * out[1] + p1] +=
                  static_cast<double>(x[(ci * in[0] + i0) * in[1] + i1]) *
                  w[((ci * coutG + ol) * k[0] + k0) * k[1] + k1];
            }
  return y;
}

TEST(ConvolutionTest, ConvTransposeMatchesScatterLoops) {
  const std::vector<ConvTransposeCase> cases{
      {4, 6, 2, {5}, {3}, {3}, {2}, {0, 0}, "same", {}},                      // grouped, dilated
      {2, 3, 1, {3, 4}, {2, 3}, {2, 1}, {1, 1}, {1, 0, 0, 2}, "custom", {}},  // 2-D
      {2, 2, 1, {3}, {2}, {2}, {1}, {0, 0}, "valid", {1, 2, 8}},              // bias-only tail
      {2, 2, 1, {3}, {2}, {2}, {1}, {0, 0}, "valid", {9}},                    // spatial sizes only
  };
  for (const ConvTransposeCase& c : cases) {
    const auto x = randomValues(static_cast<std::size_t>(c.cin * product(c.spatial)), 21);
    const auto w =
        randomValues(static_cast<std::size_t>(c.cin * (c.cout / c.groups) * product(c.kernel)), 22);
    const auto b = randomValues(static_cast<std::size_t>(c.cout), 23);
    const auto xShape = joined({1, c.cin}, c.spatial);
    const auto wShape = joined({c.cin, c.cout / c.groups}, c.kernel);
    std::vector<std::int64_t> outShape;
    const auto expected = referenceConvTranspose(c, x, w, b, outShape);
    OperatorHarness harness("conv_transpose");
    harness.input("x", {"fp32", xShape, x})
        .constant("weight", {"fp32", wShape, w})
        .constant("bias", {"fp32", {c.cout}, b})
        .ints("strides", c.strides)
        .ints("dilations", c.dilations)
        .ints("pad", c.pad)
        .text("pad_type", c.padType)
        .intScalar("groups", c.groups);
    if (!c.outputShape.empty()) {
      harness.ints("output_shape", c.outputShape);
    }
    for (bool reference : {false, true}) {
      const auto y = harness.runOne("fp32", static_cast<int>(xShape.size()), reference);
      EXPECT_EQ(y.shape, outShape) << c.padType;
      expectClose(y.values, expected, 1e-5,
                  "conv_transpose " + c.padType + (reference ? " reference" : ""));
    }
  }
}

TEST(ConvolutionTest, ConvTransposeRejectsABiasOfTheWrongLength) {
  try {
    // The weight [1, 2, 2] gives two output channels, but the bias holds only one value.
    OperatorHarness("conv_transpose")
        .input("x", {"fp32", {1, 1, 3}, {1, 2, 3}})
        .constant("weight", {"fp32", {1, 2, 2}, {1, 1, 1, 1}})
        .constant("bias", {"fp32", {1}, {5}})
        .runOne("fp32", 3);
    // Reached only when runOne does not throw.
    ADD_FAILURE() << "a bias shorter than the output channels was accepted";
  } catch (const ModelRuntimeError& error) {
    // The mismatch must surface as a prediction failure whose message names the bias length.
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::predictionFailed);
    EXPECT_NE(std::string(error.what()).find("bias length"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace modelruntime
