// conv_transpose (grouped, dilated, strided, 1-D and 2-D, every pad type, an output_shape beyond
// the computed size), fast and reference kernels, against its scatter form computed in double
// precision.

#include <gtest/gtest.h>

#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

struct ConvTransposeCase {
  std::int64_t cin, cout, groups;
  std::vector<std::int64_t> spatial, kernel, strides, dilations, pad;
  std::string padType;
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
    const std::size_t a = 2 - s + i;
    in[a] = c.spatial[i], k[a] = c.kernel[i], st[a] = c.strides[i], d[a] = c.dilations[i];
    const std::int64_t natural = (in[a] - 1) * st[a] + (k[a] - 1) * d[a] + 1;
    out[a] = natural;
    if (c.padType == "custom") {
      before[a] = c.pad[2 * i];
      out[a] = natural - c.pad[2 * i] - c.pad[2 * i + 1];
    } else if (c.padType == "same") {
      out[a] = in[a] * st[a];
      before[a] = (natural - out[a]) / 2;
    }
    if (!c.outputShape.empty()) {
      out[a] = c.outputShape[c.outputShape.size() - s + i];
    }
    outShape.push_back(out[a]);
  }
  std::vector<double> y(static_cast<std::size_t>(c.cout * out[0] * out[1]));
  for (std::int64_t o = 0; o < c.cout; ++o)
    for (std::int64_t p = 0; p < out[0] * out[1]; ++p)
      y[o * out[0] * out[1] + p] = b[o];
  const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
  for (std::int64_t ci = 0; ci < c.cin; ++ci)
    for (std::int64_t ol = 0; ol < coutG; ++ol)
      for (std::int64_t i0 = 0; i0 < in[0]; ++i0)
        for (std::int64_t i1 = 0; i1 < in[1]; ++i1)
          for (std::int64_t k0 = 0; k0 < k[0]; ++k0)
            for (std::int64_t k1 = 0; k1 < k[1]; ++k1) {
              const std::int64_t p0 = i0 * st[0] + k0 * d[0] - before[0];
              const std::int64_t p1 = i1 * st[1] + k1 * d[1] - before[1];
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
    std::int64_t xn = c.cin, kn = 1;
    for (auto v : c.spatial)
      xn *= v;
    for (auto v : c.kernel)
      kn *= v;
    const auto x = randomValues(static_cast<std::size_t>(xn), 21);
    const auto w = randomValues(static_cast<std::size_t>(c.cin * (c.cout / c.groups) * kn), 22);
    const auto b = randomValues(static_cast<std::size_t>(c.cout), 23);
    std::vector<std::int64_t> xShape{1, c.cin}, wShape{c.cin, c.cout / c.groups};
    xShape.insert(xShape.end(), c.spatial.begin(), c.spatial.end());
    wShape.insert(wShape.end(), c.kernel.begin(), c.kernel.end());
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
    OperatorHarness("conv_transpose")
        .input("x", {"fp32", {1, 1, 3}, {1, 2, 3}})
        .constant("weight", {"fp32", {1, 2, 2}, {1, 1, 1, 1}})
        .constant("bias", {"fp32", {1}, {5}})
        .runOne("fp32", 3);
    ADD_FAILURE() << "a bias shorter than the output channels was accepted";
  } catch (const ModelRuntimeError& error) {
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::predictionFailed);
    EXPECT_NE(std::string(error.what()).find("bias length"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace modelruntime
