// linear, matmul and conv (pointwise, general, grouped, depthwise, strided, dilated, padded)
// against double-precision loops, for both the fast kernels and their reference versions.

#include <gtest/gtest.h>

#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

TEST(LinearAlgebraTest, LinearOverLeadingAxes) {
  const std::int64_t rows = 2 * 5, in = 7, out = 3;
  const auto x = randomValues(rows * in, 1);
  const auto w = randomValues(out * in, 2);
  const auto b = randomValues(out, 3);
  std::vector<double> expected;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t o = 0; o < out; ++o) {
      double sum = b[o];
      for (std::int64_t k = 0; k < in; ++k) {
        sum += static_cast<double>(x[r * in + k]) * w[o * in + k];
      }
      expected.push_back(sum);
    }
  }
  for (bool reference : {false, true}) {
    const auto y = OperatorHarness("linear")
                       .input("x", {"fp32", {2, 5, in}, x})
                       .constant("weight", {"fp32", {out, in}, w})
                       .constant("bias", {"fp32", {out}, b})
                       .runOne("fp32", 3, reference);
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 5, out}));
    expectClose(y.values, expected, 1e-5, reference ? "reference" : "blas");
  }
}

struct MatmulCase {
  std::vector<std::int64_t> x, y;
  bool tx, ty;
  std::vector<std::int64_t> out;
};

TEST(LinearAlgebraTest, MatmulBroadcastsBatchesAndTransposes) {
  const std::vector<MatmulCase> cases{
      {{3, 4}, {4, 5}, false, false, {3, 5}},
      {{2, 1, 3, 4}, {3, 5, 4}, false, true, {2, 3, 3, 5}},
      {{4, 3}, {2, 4, 5}, true, false, {2, 3, 5}},
      {{4}, {2, 4, 5}, false, false, {2, 5}},
      {{2, 3, 4}, {4}, false, false, {2, 3}},
      {{4}, {4}, false, false, {}},
  };
  for (const MatmulCase& c : cases) {
    std::int64_t xn = 1, yn = 1;
    for (auto d : c.x)
      xn *= d;
    for (auto d : c.y)
      yn *= d;
    const auto x = randomValues(static_cast<std::size_t>(xn), 4);
    const auto y = randomValues(static_cast<std::size_t>(yn), 5);
    const auto out = OperatorHarness("matmul")
                         .input("x", {"fp32", c.x, x})
                         .input("y", {"fp32", c.y, y})
                         .boolScalar("transpose_x", c.tx)
                         .boolScalar("transpose_y", c.ty)
                         .runOne("fp32", static_cast<int>(c.out.size()));
    ASSERT_EQ(out.shape, c.out);
    // Reference: promote vectors, broadcast batches, sum over K in double.
    std::vector<std::int64_t> xs = c.x, ys = c.y;
    if (xs.size() == 1)
      xs.insert(xs.begin(), 1);
    if (ys.size() == 1)
      ys.push_back(1);
    const std::int64_t m = c.tx ? xs.back() : xs[xs.size() - 2];
    const std::int64_t k = c.tx ? xs[xs.size() - 2] : xs.back();
    const std::int64_t n = c.ty ? ys[ys.size() - 2] : ys.back();
    const std::int64_t xBatch = xn / (m * k), yBatch = yn / (k * n);
    const std::int64_t batches = static_cast<std::int64_t>(out.values.size()) / (m * n);
    std::vector<double> expected;
    for (std::int64_t b = 0; b < batches; ++b) {
      // Batch index broadcast: each side repeats when smaller (shapes above broadcast cleanly).
      const std::int64_t xb = xBatch == 1 ? 0 : (c.x.size() == 4 ? b / 3 : b % xBatch);
      const std::int64_t yb = yBatch == 1 ? 0 : b % yBatch;
      for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t j = 0; j < n; ++j) {
          double sum = 0;
          for (std::int64_t p = 0; p < k; ++p) {
            const float xv = c.tx ? x[xb * m * k + p * m + i] : x[xb * m * k + i * k + p];
            const float yv = c.ty ? y[yb * k * n + j * k + p] : y[yb * k * n + p * n + j];
            sum += static_cast<double>(xv) * yv;
          }
          expected.push_back(sum);
        }
      }
    }
    expectClose(out.values, expected, 1e-5, "matmul");
  }
}

struct ConvCase {
  std::int64_t batch, cin, cout, groups;
  std::vector<std::int64_t> spatial, kernel, strides, dilations, pad;
  std::string padType;
};

// Direct convolution in double precision over 1 or 2 spatial dimensions.
std::vector<double> referenceConv(const ConvCase& c, const std::vector<float>& x,
                                  const std::vector<float>& w, const std::vector<float>& b,
                                  std::vector<std::int64_t>& outShape) {
  const bool twoD = c.spatial.size() == 2;
  const std::int64_t H = twoD ? c.spatial[0] : 1, W = c.spatial.back();
  const std::int64_t KH = twoD ? c.kernel[0] : 1, KW = c.kernel.back();
  const std::int64_t SH = twoD ? c.strides[0] : 1, SW = c.strides.back();
  const std::int64_t DH = twoD ? c.dilations[0] : 1, DW = c.dilations.back();
  std::int64_t PH = 0, PHa = 0, PW = 0, PWa = 0;
  auto same = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, bool lower,
                  std::int64_t& before, std::int64_t& after) {
    const std::int64_t out = (in + s - 1) / s;
    const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * s + (k - 1) * d + 1 - in);
    before = lower ? total - total / 2 : total / 2;
    after = total - before;
  };
  if (c.padType == "custom") {
    if (twoD) {
      PH = c.pad[0], PHa = c.pad[1], PW = c.pad[2], PWa = c.pad[3];
    } else {
      PW = c.pad[0], PWa = c.pad[1];
    }
  } else if (c.padType != "valid") {
    const bool lower = c.padType == "same_lower";
    if (twoD)
      same(H, KH, SH, DH, lower, PH, PHa);
    same(W, KW, SW, DW, lower, PW, PWa);
  }
  const std::int64_t OH = (H + PH + PHa - ((KH - 1) * DH + 1)) / SH + 1;
  const std::int64_t OW = (W + PW + PWa - ((KW - 1) * DW + 1)) / SW + 1;
  outShape = {c.batch, c.cout};
  if (twoD)
    outShape.push_back(OH);
  outShape.push_back(OW);
  const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
  std::vector<double> y;
  for (std::int64_t n = 0; n < c.batch; ++n)
    for (std::int64_t o = 0; o < c.cout; ++o)
      for (std::int64_t oh = 0; oh < OH; ++oh)
        for (std::int64_t ow = 0; ow < OW; ++ow) {
          double sum = b[o];
          const std::int64_t g = o / coutG;
          for (std::int64_t ci = 0; ci < cinG; ++ci)
            for (std::int64_t kh = 0; kh < KH; ++kh)
              for (std::int64_t kw = 0; kw < KW; ++kw) {
                const std::int64_t ih = oh * SH + kh * DH - PH, iw = ow * SW + kw * DW - PW;
                if (ih < 0 || ih >= H || iw < 0 || iw >= W)
                  continue;
                const std::int64_t c_in = g * cinG + ci;
                sum += static_cast<double>(x[((n * c.cin + c_in) * H + ih) * W + iw]) *
                       w[((o * cinG + ci) * KH + kh) * KW + kw];
              }
          y.push_back(sum);
        }
  return y;
}

TEST(LinearAlgebraTest, ConvMatchesDirectLoops) {
  const std::vector<ConvCase> cases{
      {1, 5, 7, 1, {13}, {1}, {1}, {1}, {0, 0}, "valid"},            // pointwise
      {2, 4, 6, 1, {11}, {3}, {2}, {1}, {1, 2}, "custom"},           // strided, asymmetric pad
      {1, 6, 6, 6, {17}, {9}, {1}, {1}, {0, 0}, "same"},             // depthwise, conformer-like
      {1, 4, 8, 2, {10}, {4}, {1}, {2}, {0, 0}, "same_lower"},       // grouped, dilated
      {1, 3, 4, 1, {7, 9}, {3, 3}, {2, 1}, {1, 1}, {0, 0}, "same"},  // 2-D subsampling
      {2, 4, 4, 4, {5, 6}, {3, 2}, {1, 2}, {1, 1}, {1, 1, 0, 1}, "custom"},
  };
  for (const ConvCase& c : cases) {
    std::int64_t xn = c.batch * c.cin, kn = 1;
    for (auto d : c.spatial)
      xn *= d;
    for (auto d : c.kernel)
      kn *= d;
    const auto x = randomValues(static_cast<std::size_t>(xn), 11);
    const auto w = randomValues(static_cast<std::size_t>(c.cout * (c.cin / c.groups) * kn), 12);
    const auto b = randomValues(static_cast<std::size_t>(c.cout), 13);
    std::vector<std::int64_t> xShape{c.batch, c.cin}, wShape{c.cout, c.cin / c.groups};
    xShape.insert(xShape.end(), c.spatial.begin(), c.spatial.end());
    wShape.insert(wShape.end(), c.kernel.begin(), c.kernel.end());
    std::vector<std::int64_t> outShape;
    const auto expected = referenceConv(c, x, w, b, outShape);
    for (bool reference : {false, true}) {
      const auto y = OperatorHarness("conv")
                         .input("x", {"fp32", xShape, x})
                         .constant("weight", {"fp32", wShape, w})
                         .constant("bias", {"fp32", {c.cout}, b})
                         .ints("strides", c.strides)
                         .ints("dilations", c.dilations)
                         .ints("pad", c.pad)
                         .text("pad_type", c.padType)
                         .intScalar("groups", c.groups)
                         .runOne("fp32", static_cast<int>(xShape.size()), reference);
      EXPECT_EQ(y.shape, outShape);
      expectClose(y.values, expected, 1e-5, "conv " + c.padType);
    }
  }
}

TEST(LinearAlgebraTest, ConvTransposeOutputSizes) {
  struct Case {
    std::int64_t in, kernel, stride;
    std::string padType;
    std::vector<std::int64_t> pad;
    std::int64_t out;
  };
  for (const Case& c : {Case{5, 3, 2, "valid", {0, 0}, 11}, Case{5, 4, 2, "custom", {1, 1}, 10}}) {
    const auto y =
        OperatorHarness("conv_transpose")
            .input("x", {"fp32", {1, 1, c.in}, std::vector<float>(c.in, 1)})
            .constant("weight", {"fp32", {1, 1, c.kernel}, std::vector<float>(c.kernel, 1)})
            .ints("strides", {c.stride})
            .ints("pad", c.pad)
            .text("pad_type", c.padType)
            .runOne("fp32", 3);
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{1, 1, c.out}));
  }
  // Scatter form: every input adds its kernel at position i * stride.
  const auto y = OperatorHarness("conv_transpose")
                     .input("x", {"fp32", {1, 1, 3}, {1, 2, 3}})
                     .constant("weight", {"fp32", {1, 1, 2}, {1, 10}})
                     .ints("strides", {2})
                     .runOne("fp32", 3);
  EXPECT_EQ(y.values, (std::vector<float>{1, 10, 2, 20, 3, 30}));
}

}  // namespace
}  // namespace modelruntime
