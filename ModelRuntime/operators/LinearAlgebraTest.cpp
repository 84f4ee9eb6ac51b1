// linear, matmul, einsum and conv (pointwise, general, grouped, depthwise, strided, dilated,
// padded) against double-precision loops, for both the fast kernels and their reference versions.

#include <gtest/gtest.h>

#include <map>

#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// x is [2,5,7], so the 10 leading positions are rows. The expected values start from the bias and
// accumulate in double.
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
  // The same constants are run through the fast kernel and then the reference one, both against
  // one double result.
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

// Operand shapes, transpose flags and the expected output shape.
struct MatmulCase {
  std::vector<std::int64_t> x, y;
  bool tx, ty;
  std::vector<std::int64_t> out;
};

TEST(LinearAlgebraTest, MatmulBroadcastsBatchesAndTransposes) {
  // The cases are a plain product, 4-D against 3-D batches with transpose_y, a transposed 2-D x
  // against a batched y, a vector on either side, and vector by vector giving rank 0.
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
    // These take no vector exception for the flags, since no vector case sets one.
    const std::int64_t m = c.tx ? xs.back() : xs[xs.size() - 2];
    const std::int64_t k = c.tx ? xs[xs.size() - 2] : xs.back();
    const std::int64_t n = c.ty ? ys[ys.size() - 2] : ys.back();
    // The number of stored matrices in each operand.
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
            // A transposed x is stored [k,m], so element (i,p) is at p * m + i.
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

// Plain einsum: "..." becomes upper-case letters (right-aligned per operand), every letter's
// range is walked in one loop, and a dimension of size 1 always reads index 0.
std::vector<double> referenceEinsum(const std::string& equation,
                                    const std::vector<std::vector<std::int64_t>>& shapes,
                                    const std::vector<std::vector<float>>& values,
                                    std::vector<std::int64_t>& outShape) {
  // This needs an explicit "->", which is why each test case carries explicitForm.
  const std::size_t arrow = equation.find("->");
  std::vector<std::string> terms;
  for (std::size_t start = 0;;) {
    const std::size_t comma = equation.find(',', start);
    // min(comma, arrow) ends the last input term at the arrow.
    terms.push_back(equation.substr(start, std::min(comma, arrow) - start));
    if (comma == std::string::npos || comma > arrow) {
      break;
    }
    start = comma + 1;
  }
  std::string output = equation.substr(arrow + 2);
  // A term's letter count is its length minus the three dots; for example, "...ij" on [2,3,4,5]
  // covers 2 batch dimensions.
  std::size_t batch = 0;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const std::size_t dots = terms[k].find("...");
    if (dots != std::string::npos) {
      batch = std::max(batch, shapes[k].size() - (terms[k].size() - 3));
    }
  }
  // Replaces "..." with the last count of batch upper-case letters, right-aligned. With batch 3,
  // an operand covering 2 gets "BC", and the output gets "ABC".
  auto expand = [&](std::string& term, std::size_t count) {
    const std::size_t dots = term.find("...");
    if (dots != std::string::npos) {
      std::string letters;
      for (std::size_t j = batch - count; j < batch; ++j) {
        letters += static_cast<char>('A' + j);
      }
      term.replace(dots, 3, letters);
    }
  };
  for (std::size_t k = 0; k < terms.size(); ++k) {
    expand(terms[k], shapes[k].size() - (terms[k].size() - 3));
  }
  expand(output, batch);
  std::map<char, std::int64_t> sizes;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    for (std::size_t d = 0; d < terms[k].size(); ++d) {
      // Taking the maximum resolves a 1 against 3 to 3. The std::map keeps letters ordered,
      // upper-case before lower-case.
      sizes[terms[k][d]] = std::max(sizes[terms[k][d]], shapes[k][d]);
    }
  }
  outShape.clear();
  std::int64_t outCount = 1, total = 1;
  for (char c : output) {
    outShape.push_back(sizes[c]);
    outCount *= sizes[c];
  }
  for (const auto& [letter, size] : sizes) {
    total *= size;
  }
  std::vector<double> out(static_cast<std::size_t>(outCount), 0.0);
  std::map<char, std::int64_t> at;
  // Visits every combination of all letters' indices, decoding flat with the last letter in map
  // order fastest.
  for (std::int64_t flat = 0; flat < total; ++flat) {
    std::int64_t rest = flat;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
      at[it->first] = rest % it->second;
      rest /= it->second;
    }
    double product = 1;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      std::int64_t offset = 0;
      for (std::size_t d = 0; d < terms[k].size(); ++d) {
        // A row-major offset in which a size-1 dimension always reads index 0, modelling
        // broadcast.
        offset = offset * shapes[k][d] + (shapes[k][d] == 1 ? 0 : at[terms[k][d]]);
      }
      product *= values[k][static_cast<std::size_t>(offset)];
    }
    std::int64_t o = 0;
    for (char c : output) {
      o = o * sizes[c] + at[c];
    }
    // Combinations that share output letters add into one slot, which sums out the other letters.
    out[static_cast<std::size_t>(o)] += product;
  }
  return out;
}

TEST(LinearAlgebraTest, EinsumWithEllipsisAndBroadcastingMatchesLoops) {
  struct Case {
    std::string equation;
    // The reference parser needs the arrow; equation is what the operator receives.
    std::string explicitForm;  // the same equation with its output written out
    std::vector<std::vector<std::int64_t>> shapes;
  };
  const std::vector<Case> cases{
      {"ij,jk->ik", "ij,jk->ik", {{3, 4}, {4, 5}}},
      {"...ij,...jk->...ik", "...ij,...jk->...ik", {{2, 3, 4, 5}, {3, 5, 2}}},
      {"...ij,...jk->...ik", "...ij,...jk->...ik", {{1, 4, 5}, {3, 5, 2}}},
      {"i...,i...->...", "i...,i...->...", {{3, 2, 4}, {3, 1, 4}}},
      {"...ii->...i", "...ii->...i", {{2, 3, 3}}},
      {"...ij->ij", "...ij->ij", {{2, 3, 4, 5}}},
      {"...ij,jk", "...ij,jk->...ik", {{2, 3, 4}, {4, 5}}},
      {"...,...->...", "...,...->...", {{2, 1, 3}, {4, 1}}},
      {"...->", "...->", {{2, 3}}},
      {"...j,j->...", "...j,j->...", {{2, 3, 4}, {4}}},
      {"ij->...ji", "ij->...ji", {{3, 4}}},
      {"bhqd,bhkd->bhqk", "bhqd,bhkd->bhqk", {{1, 2, 3, 4}, {1, 2, 5, 4}}},
      // Size-1 n and h broadcast, as the operator's definition allows.
      {"nchw,nwhu->nchu", "nchw,nwhu->nchu", {{1, 2, 3, 4}, {2, 4, 1, 5}}},
      {"b...i,b...i->b...", "b...i,b...i->b...", {{2, 3, 1, 4}, {2, 5, 4}}},
  };
  // The seed advances per operand so no two operands share values.
  unsigned seed = 20;
  for (const Case& c : cases) {
    std::vector<HarnessTensor> operands;
    std::vector<std::vector<float>> values;
    for (const auto& shape : c.shapes) {
      std::int64_t count = 1;
      for (std::int64_t d : shape) {
        count *= d;
      }
      values.push_back(randomValues(static_cast<std::size_t>(count), seed++));
      operands.push_back({"fp32", shape, values.back()});
    }
    std::vector<std::int64_t> shape;
    // The reference also yields the expected shape, whose size gives runOne the output rank.
    const auto expected = referenceEinsum(c.explicitForm, c.shapes, values, shape);
    const auto out = OperatorHarness("einsum")
                         .inputs("values", operands)
                         .text("equation", c.equation)
                         .runOne("fp32", static_cast<int>(shape.size()));
    EXPECT_EQ(out.shape, shape) << c.equation;
    expectClose(out.values, expected, 1e-5, c.equation);
  }
}

TEST(LinearAlgebraTest, EinsumRejectsMalformedEquationsAndMismatchedOperands) {
  struct Case {
    std::string equation;
    std::vector<std::vector<std::int64_t>> shapes;
    ModelRuntimeErrorCase error;
    std::string message;
  };
  const auto load = ModelRuntimeErrorCase::loadFailed;
  const auto predict = ModelRuntimeErrorCase::predictionFailed;
  // Load cases fail in the equation parser; predict cases fail in the kernel's shape checks.
  // "..ij" has two dots, "...i..." has two ellipses, "ij->ii" repeats a letter, "ij->k" uses an
  // unknown one, and "ij,jk,kl" has three terms.
  const std::vector<Case> cases{
      {"..ij->ij", {{2, 3}}, load, "bad term '..ij'"},
      {"...i...->i", {{2, 3}}, load, "bad term '...i...'"},
      {"ij->ii", {{2, 3}}, load, "output letters must be distinct"},
      {"ij->k", {{2, 3}}, load, "output letters must be distinct"},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}}, load, "does not match the number of values"},
      {"...ij,...jk->...ik", {{2, 3, 4}, {3, 4, 5}}, predict, "does not broadcast"},
      {"ij,jk->ik", {{2, 3}, {4, 5}}, predict, "does not broadcast"},
      {"ij->ij", {{2, 3, 4}}, predict, "does not fit the equation"},
      {"...ijk->k", {{2, 3}}, predict, "does not fit the equation"},
  };
  for (const Case& c : cases) {
    std::vector<HarnessTensor> operands;
    for (const auto& shape : c.shapes) {
      std::int64_t count = 1;
      for (std::int64_t d : shape) {
        count *= d;
      }
      operands.push_back({"fp32", shape, std::vector<float>(static_cast<std::size_t>(count), 1)});
    }
    try {
      OperatorHarness("einsum")
          .inputs("values", operands)
          .text("equation", c.equation)
          .runOne("fp32", 2);
      ADD_FAILURE() << c.equation << ": no error";
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), c.error) << c.equation << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.equation << ": " << error.what();
    }
  }
}

struct ConvCase {
  std::int64_t batch, cin, cout, groups;
  // pad holds before/after pairs, H first, and is read only for "custom".
  std::vector<std::int64_t> spatial, kernel, strides, dilations, pad;
  std::string padType;
};

// Direct convolution in double precision over 1 or 2 spatial dimensions.
std::vector<double> referenceConv(const ConvCase& c, const std::vector<float>& x,
                                  const std::vector<float>& w, const std::vector<float>& b,
                                  std::vector<std::int64_t>& outShape) {
  // A 1-D case runs as a 2-D one with H, KH, SH and DH all 1.
  const bool twoD = c.spatial.size() == 2;
  const std::int64_t H = twoD ? c.spatial[0] : 1, W = c.spatial.back();
  const std::int64_t KH = twoD ? c.kernel[0] : 1, KW = c.kernel.back();
  const std::int64_t SH = twoD ? c.strides[0] : 1, SW = c.strides.back();
  const std::int64_t DH = twoD ? c.dilations[0] : 1, DW = c.dilations.back();
  std::int64_t PH = 0, PHa = 0, PW = 0, PWa = 0;
  // "same" keeps ceil(in / s) outputs, and same_lower puts the odd unit of padding before. For
  // example, in 10, k 4, s 1, d 1 gives a total of 3: same pads 1 before and 2 after, while
  // same_lower pads 2 and 1.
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
  // For the strided case: (11 + 1 + 2 - 3) / 2 + 1 = 6 outputs.
  const std::int64_t OH = (H + PH + PHa - ((KH - 1) * DH + 1)) / SH + 1;
  const std::int64_t OW = (W + PW + PWa - ((KW - 1) * DW + 1)) / SW + 1;
  outShape = {c.batch, c.cout};
  if (twoD)
    outShape.push_back(OH);
  outShape.push_back(OW);
  // Output channel o belongs to group o / coutG and reads only that group's cinG input channels.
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
                // Positions outside the input fall in padding and add nothing.
                const std::int64_t ih = oh * SH + kh * DH - PH, iw = ow * SW + kw * DW - PW;
                if (ih < 0 || ih >= H || iw < 0 || iw >= W)
                  continue;
                const std::int64_t c_in = g * cinG + ci;
                // x is laid out [N, C, H, W] and w [cout, cin / groups, KH, KW].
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
    // The weight holds cout × cin / groups × kernel elements.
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
  // valid: (5 - 1) × 2 + 3 = 11. custom with pad {1,1}: (5 - 1) × 2 + 4 - 2 = 10.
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
  // With stride equal to kernel length the kernels do not overlap; for example, input 2 writes 2
  // and 20 at positions 2 and 3.
  EXPECT_EQ(y.values, (std::vector<float>{1, 10, 2, 20, 3, 30}));
}

}  // namespace
}  // namespace modelruntime
