// Whole networks written with the model-folder writer, in both text versions and with fp32 and
// fp16 weights: a conformer block, an LSTM stack and a ResNet block with a palettized weight,
// compared with the same networks computed in double precision in the test. Each runs with
// `cpuOnly` (fp32 products), with `all` (bf16 products where the CPU has them) and with bf16
// products whatever the CPU.

#include <gtest/gtest.h>

#include <cmath>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/SteadyState.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

using Version = ModelFolderWriter::TextVersion;
using Vec = std::vector<double>;

// One way of writing the same network: the text version, the opset name, and the element type of
// its weights.
struct Variant {
  Version version;
  std::string opset;
  std::string weightType;
};

// Both text versions are covered, and fp16 weights appear on two opsets.
const std::vector<Variant> kVariants{{Version::v1_0, "ios16", "fp32"},
                                     {Version::v1_0, "ios17", "fp16"},
                                     {Version::v1_3, "ios18", "fp32"},
                                     {Version::v1_3, "ios18", "fp16"}};

// Weights as the network stores them: fp16 weights are rounded once.
struct Weights {
  // Both members are references, so the writer and the type string must outlive this object.
  ModelFolderWriter& writer;
  const std::string& type;
  // `make` raises the seed once per tensor. Every variant of a test therefore draws the same
  // values in the same order, and they differ only by fp16 rounding.
  unsigned seed = 100;

  std::pair<std::string, Vec> make(const std::string& name, std::vector<std::int64_t> shape,
                                   float scale = 0.4f) {
    // The element count is the product of the dimensions. For example, {2 * D, D, 1} with D = 8
    // gives 128.
    std::int64_t n = 1;
    for (auto d : shape)
      n *= d;
    auto values = randomValues(static_cast<std::size_t>(n), seed++, -scale, scale);
    // Values are rounded before being written and before being returned. The double-precision
    // reference then sees exactly the weights the network stores.
    if (type == "fp16") {
      for (float& v : values)
        v = roundToHalf(v);
    }
    writer.constant(name, type, shape, values);
    return {name, Vec(values.begin(), values.end())};
  }
};

// y[r, o] = Σ x[r, k] w[o, k] + b[o]
Vec linear(const Vec& x, const Vec& w, const Vec& b, std::int64_t in, std::int64_t out) {
  // `w` is row-major [out, in], matching the layout of the network's linear weight. The row count
  // is inferred from the size of `x`, which must be a multiple of `in`.
  const std::int64_t rows = static_cast<std::int64_t>(x.size()) / in;
  Vec y(rows * out);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      // An empty bias means no bias. The attention projections use this.
      double s = b.empty() ? 0 : b[o];
      for (std::int64_t k = 0; k < in; ++k)
        s += x[r * in + k] * w[o * in + k];
      y[r * out + o] = s;
    }
  return y;
}

// Normalizes each row of `d` values with the mean and population variance, then applies gamma and
// beta per column. Epsilon is 1e-5.
Vec layerNorm(const Vec& x, std::int64_t d, const Vec& g, const Vec& b) {
  Vec y(x.size());
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    double mean = 0, var = 0;
    for (std::int64_t k = 0; k < d; ++k)
      mean += x[r * d + k];
    mean /= d;
    for (std::int64_t k = 0; k < d; ++k)
      var += (x[r * d + k] - mean) * (x[r * d + k] - mean);
    var /= d;
    for (std::int64_t k = 0; k < d; ++k)
      y[r * d + k] = (x[r * d + k] - mean) / std::sqrt(var + 1e-5) * g[k] + b[k];
  }
  return y;
}

double sigmoid(double v) {
  return 1 / (1 + std::exp(-v));
}

struct Outputs {
  std::vector<float> fp32;     // cpuOnly
  std::vector<float> reduced;  // all
  std::vector<float> bf16;
};

// Writes the network once and requires zero allocations in steady-state prediction. It then
// returns the output under three product settings, each loaded afresh from the same folder.
Outputs runModel(const ModelFolderWriter& writer, const std::string& input,
                 std::vector<std::int64_t> shape, const std::vector<float>& x,
                 const std::string& output) {
  TestFolder folder;
  writer.write(folder.file("net.mlmodelc"));
  const NamedArrays inputs{{input, MultiArray::fromFloats(std::move(shape), x)}};
  EXPECT_EQ(steadyStateAllocations(folder.file("net.mlmodelc"), inputs), 0);
  auto run = [&](ComputeUnits units) {
    ModelConfiguration config;
    config.computeUnits = units;
    return Model::load(folder.file("net.mlmodelc"), config)->predict(inputs).at(output).toFloats();
  };
  return {run(ComputeUnits::cpuOnly), run(ComputeUnits::all),
          runPlan(folder.file("net.mlmodelc"), inputs, ProductPrecision::bf16).at(output)};
}

// fp16 weights are allowed ten times the error of fp32 weights on the fp32 path.
double tolerance(const Variant& v) {
  return v.weightType == "fp16" ? 2e-4 : 2e-5;
}

// bf16 operands keep 8 significant bits: about 3e-3 of the largest output per product.
constexpr double kBf16Tolerance = 2e-2;

// Besides the tolerance checks, this requires the forced-bf16 run to differ from the fp32 run
// somewhere. That shows reduced-precision products were really used. The largest difference is
// recorded as a test property.
void expectOutputs(const Outputs& actual, const Vec& expected, const Variant& v) {
  const std::string label = v.opset + " " + v.weightType;
  expectClose(actual.fp32, expected, tolerance(v), label + " cpuOnly");
  expectClose(actual.reduced, expected, kBf16Tolerance, label + " all");
  expectClose(actual.bf16, expected, kBf16Tolerance, label + " bf16");
  double largest = 0;
  // The loop stops at the shorter vector, so mismatched sizes cannot index out of range here.
  for (std::size_t k = 0; k < actual.fp32.size() && k < actual.bf16.size(); ++k) {
    largest = std::max(largest, std::fabs(static_cast<double>(actual.bf16[k]) - actual.fp32[k]));
  }
  EXPECT_GT(largest, 0) << label << ": bf16 products gave exactly the fp32 results";
  ::testing::Test::RecordProperty("bf16_vs_fp32_" + v.opset + "_" + v.weightType,
                                  std::to_string(largest));
}

TEST(WholeProgramTest, ConformerBlock) {
  // Six frames of width 8, a feed-forward width of 16, and two heads of 4, with a depthwise kernel
  // of 3.
  const std::int64_t T = 6, D = 8, F = 16, heads = 2, dh = D / heads, K = 3;
  // The input comes from a fixed seed outside the loop, so every variant gets the same input.
  const auto xIn = randomValues(T * D, 1);
  for (const Variant& v : kVariants) {
    ModelFolderWriter w(v.version, v.opset);
    Weights p{w, v.weightType};
    w.input("x", "fp32", {1, T, D});
    const auto [g1, g1v] = p.make("ln1_g", {D});
    const auto [b1, b1v] = p.make("ln1_b", {D});
    const auto [w1, w1v] = p.make("ff_w1", {F, D});
    const auto [c1, c1v] = p.make("ff_b1", {F});
    const auto [w2, w2v] = p.make("ff_w2", {D, F});
    const auto [c2, c2v] = p.make("ff_b2", {D});
    const auto [wq, wqv] = p.make("wq", {D, D});
    const auto [wk, wkv] = p.make("wk", {D, D});
    const auto [wv, wvv] = p.make("wv", {D, D});
    const auto [wo, wov] = p.make("wo", {D, D});
    const auto [pw1, pw1v] = p.make("pw1", {2 * D, D, 1});
    const auto [dw, dwv] = p.make("dw", {D, 1, K});
    const auto [pw2, pw2v] = p.make("pw2", {D, D, 1});
    const auto [bnm, bnmv] = p.make("bn_mean", {D});
    // Variance is written as fp32 1.5 whatever the weight type, and the reference uses the literal
    // 1.5.
    std::vector<float> variance(D);
    for (auto& x : variance)
      x = 1.5f;
    w.constant("bn_var", "fp32", {D}, variance);
    const std::string dt = "fp32";
    // Writes a 1-D int32 constant and returns its name for use as an operand.
    auto ints = [&](const std::string& name, std::vector<std::int64_t> values) {
      return w.constantInts(name, "int32", {static_cast<std::int64_t>(values.size())}, values);
    };
    // Feed-forward half step.
    w.op("layer_norm", {{"n1", dt, {1, T, D}}},
         {{"x", "x"}, {"axes", ints("ax_last", {-1})}, {"gamma", g1}, {"beta", b1}});
    w.op("linear", {{"h1", dt, {1, T, F}}}, {{"x", "n1"}, {"weight", w1}, {"bias", c1}});
    w.op("silu", {{"a1", dt, {1, T, F}}}, {{"x", "h1"}});
    w.op("linear", {{"h2", dt, {1, T, D}}}, {{"x", "a1"}, {"weight", w2}, {"bias", c2}});
    w.constant("half", "fp32", {}, {0.5f});
    // The macaron-style half step adds half of the feed-forward output to the input.
    w.op("mul", {{"h3", dt, {1, T, D}}}, {{"x", "h2"}, {"y", "half"}});
    w.op("add", {{"r1", dt, {1, T, D}}}, {{"x", "x"}, {"y", "h3"}});
    // Self-attention.
    w.op("linear", {{"q", dt, {1, T, D}}}, {{"x", "r1"}, {"weight", wq}});
    w.op("linear", {{"k", dt, {1, T, D}}}, {{"x", "r1"}, {"weight", wk}});
    w.op("linear", {{"v", dt, {1, T, D}}}, {{"x", "r1"}, {"weight", wv}});
    // Q, K and V are split into [1, T, heads, dh] and then moved to [1, heads, T, dh].
    const std::string split = ints("heads_shape", {1, T, heads, dh});
    const std::string perm = ints("perm_heads", {0, 2, 1, 3});
    for (const std::string n : {"q", "k", "v"}) {
      w.op("reshape", {{n + "_r", dt, {1, T, heads, dh}}}, {{"x", n}, {"shape", split}});
      w.op("transpose", {{n + "_t", dt, {1, heads, T, dh}}}, {{"x", n + "_r"}, {"perm", perm}});
    }
    w.constantInts("ty", "bool", {}, {1});
    w.constantInts("tn", "bool", {}, {0});
    // Scores are q times the transpose of k, giving a [T, T] block per head.
    w.op("matmul", {{"s", dt, {1, heads, T, T}}},
         {{"x", "q_t"}, {"y", "k_t"}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
    // With dh = 4, the scale is 0.5.
    w.constant("scale", "fp32", {}, {static_cast<float>(1 / std::sqrt(double(dh)))});
    w.op("mul", {{"s2", dt, {1, heads, T, T}}}, {{"x", "s"}, {"y", "scale"}});
    w.constantInts("ax", "int32", {}, {-1});
    w.op("softmax", {{"pr", dt, {1, heads, T, T}}}, {{"x", "s2"}, {"axis", "ax"}});
    w.op("matmul", {{"o", dt, {1, heads, T, dh}}},
         {{"x", "pr"}, {"y", "v_t"}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
    // The permutation {0, 2, 1, 3} is its own inverse, so the same constant brings heads back
    // beside dh.
    w.op("transpose", {{"o_t", dt, {1, T, heads, dh}}}, {{"x", "o"}, {"perm", perm}});
    w.op("reshape", {{"o_r", dt, {1, T, D}}},
         {{"x", "o_t"}, {"shape", ints("model_shape", {1, T, D})}});
    w.op("linear", {{"att", dt, {1, T, D}}}, {{"x", "o_r"}, {"weight", wo}});
    w.op("add", {{"r2", dt, {1, T, D}}}, {{"x", "r1"}, {"y", "att"}});
    // Convolution module: pointwise, GLU, depthwise, batch norm, silu, pointwise.
    const std::string tperm = ints("perm_ct", {0, 2, 1});
    // Conv wants channels on axis 1. {0, 2, 1} swaps them in here and swaps back at the end.
    w.op("transpose", {{"c_in", dt, {1, D, T}}}, {{"x", "r2"}, {"perm", tperm}});
    w.constantString("valid", "valid");
    w.constantString("same", "same");
    // The pointwise conv doubles the channels to 16 so GLU can gate the first 8 by the sigmoid of
    // the last 8.
    w.op("conv", {{"c1", dt, {1, 2 * D, T}}},
         {{"x", "c_in"}, {"weight", pw1}, {"pad_type", "valid"}});
    w.constantInts("ax1", "int32", {}, {1});
    w.constantInts("two", "int32", {}, {2});
    w.op("split", {{"glu_a", dt, {1, D, T}}, {"glu_b", dt, {1, D, T}}},
         {{"x", "c1"}, {"axis", "ax1"}, {"num_splits", "two"}});
    w.op("sigmoid", {{"glu_s", dt, {1, D, T}}}, {{"x", "glu_b"}});
    w.op("mul", {{"glu", dt, {1, D, T}}}, {{"x", "glu_a"}, {"y", "glu_s"}});
    w.constantInts("groups", "int32", {}, {D});
    // With groups equal to D and weight [D, 1, K], each channel convolves only itself.
    w.op("conv", {{"c2", dt, {1, D, T}}},
         {{"x", "glu"}, {"weight", dw}, {"pad_type", "same"}, {"groups", "groups"}});
    // Without gamma or beta, the reference only subtracts the mean and divides by sqrt(1.5 +
    // 1e-5).
    w.op("batch_norm", {{"c3", dt, {1, D, T}}},
         {{"x", "c2"}, {"mean", bnm}, {"variance", "bn_var"}});
    w.op("silu", {{"c4", dt, {1, D, T}}}, {{"x", "c3"}});
    w.op("conv", {{"c5", dt, {1, D, T}}}, {{"x", "c4"}, {"weight", pw2}, {"pad_type", "valid"}});
    w.op("transpose", {{"c_out", dt, {1, T, D}}}, {{"x", "c5"}, {"perm", tperm}});
    w.op("add", {{"y", dt, {1, T, D}}}, {{"x", "r2"}, {"y", "c_out"}});
    w.output("y");
    const auto actual = runModel(w, "x", {1, T, D}, xIn, "y");

    // The same block in double precision.
    const Vec x(xIn.begin(), xIn.end());
    // SiLU is computed as e times sigmoid(e).
    Vec h = linear(layerNorm(x, D, g1v, b1v), w1v, c1v, D, F);
    for (double& e : h)
      e = e * sigmoid(e);
    h = linear(h, w2v, c2v, F, D);
    Vec r1(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      r1[i] = x[i] + 0.5 * h[i];
    const Vec q = linear(r1, wqv, {}, D, D), k = linear(r1, wkv, {}, D, D),
              vv = linear(r1, wvv, {}, D, D);
    Vec o(T * D);
    // Head hd owns columns hd*dh to hd*dh+dh-1 of q, k and v. Its softmax subtracts the row
    // maximum before exponentiating.
    for (std::int64_t hd = 0; hd < heads; ++hd)
      for (std::int64_t i = 0; i < T; ++i) {
        Vec s(T);
        double top = -1e300, sum = 0;
        for (std::int64_t j = 0; j < T; ++j) {
          double d = 0;
          for (std::int64_t e = 0; e < dh; ++e)
            d += q[i * D + hd * dh + e] * k[j * D + hd * dh + e];
          s[j] = d / std::sqrt(double(dh));
          top = std::max(top, s[j]);
        }
        for (double& e : s)
          sum += (e = std::exp(e - top));
        for (std::int64_t e = 0; e < dh; ++e) {
          double acc = 0;
          for (std::int64_t j = 0; j < T; ++j)
            acc += s[j] / sum * vv[j * D + hd * dh + e];
          o[i * D + hd * dh + e] = acc;
        }
      }
    const Vec att = linear(o, wov, {}, D, D);
    Vec r2(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      r2[i] = r1[i] + att[i];
    // A width-1 kernel [2D, D, 1] has the same memory order as a linear weight [2D, D].
    const Vec c1v2 = linear(r2, pw1v, {}, D, 2 * D);  // pointwise conv == linear per frame
    Vec glu(T * D), dwOut(T * D), pre(T * D);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t c = 0; c < D; ++c)
        glu[t * D + c] = c1v2[t * 2 * D + c] * sigmoid(c1v2[t * 2 * D + D + c]);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t c = 0; c < D; ++c) {
        double s = 0;
        for (std::int64_t j = 0; j < K; ++j) {
          // Same padding with K = 3 centres the kernel, so tap j reads frame t + j - 1. At t = 0,
          // tap 0 reads frame -1 and is skipped as zero padding.
          const std::int64_t src = t + j - 1;
          if (src >= 0 && src < T)
            s += glu[src * D + c] * dwv[c * K + j];
        }
        s = (s - bnmv[c]) / std::sqrt(1.5 + 1e-5);
        pre[t * D + c] = s * sigmoid(s);
      }
    const Vec conv = linear(pre, pw2v, {}, D, D);
    Vec expected(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      expected[i] = r2[i] + conv[i];
    expectOutputs(actual, expected, v);
  }
}

TEST(WholeProgramTest, LstmStack) {
  // Seven steps, three inputs, four hidden units and two classes.
  const std::int64_t T = 7, I = 3, H = 4, O = 2;
  const auto xIn = randomValues(T * I, 2);
  for (const Variant& v : kVariants) {
    ModelFolderWriter w(v.version, v.opset);
    Weights p{w, v.weightType, 300};
    w.input("x", "fp32", {T, 1, I});
    const auto [wi1, wi1v] = p.make("wi1", {4 * H, I});
    const auto [wh1, wh1v] = p.make("wh1", {4 * H, H});
    const auto [b1, b1v] = p.make("b1", {4 * H});
    const auto [wi2, wi2v] = p.make("wi2", {4 * H, H});
    const auto [wh2, wh2v] = p.make("wh2", {4 * H, H});
    const auto [b2, b2v] = p.make("b2", {4 * H});
    const auto [wo, wov] = p.make("wo", {O, H});
    const auto [bo, bov] = p.make("bo", {O});
    w.constantString("fwd", "forward");
    w.constantInts("seq", "bool", {}, {1});
    w.constantInts("ax", "int32", {}, {-1});
    const std::string dt = "fp32";
    // The three results are the output sequence, the final h and the final c. Only the sequence
    // feeds the next layer.
    w.op("lstm", {{"l1", dt, {T, 1, H}}, {"h1", dt, {1, H}}, {"k1", dt, {1, H}}},
         {{"x", "x"},
          {"weight_ih", wi1},
          {"weight_hh", wh1},
          {"bias", b1},
          {"direction", "fwd"},
          {"output_sequence", "seq"}});
    w.op("lstm", {{"l2", dt, {T, 1, H}}, {"h2", dt, {1, H}}, {"k2", dt, {1, H}}},
         {{"x", "l1"},
          {"weight_ih", wi2},
          {"weight_hh", wh2},
          {"bias", b2},
          {"direction", "fwd"},
          {"output_sequence", "seq"}});
    w.op("linear", {{"logits", dt, {T, 1, O}}}, {{"x", "l2"}, {"weight", wo}, {"bias", bo}});
    w.op("softmax", {{"y", dt, {T, 1, O}}}, {{"x", "logits"}, {"axis", "ax"}});
    w.output("y");
    const auto actual = runModel(w, "x", {T, 1, I}, xIn, "y");

    // The reference reads the four gate blocks of H rows as input, forget, output and cell
    // candidate, in that order. It uses one bias vector.
    auto lstm = [&](const Vec& in, std::int64_t inSize, const Vec& wi, const Vec& wh,
                    const Vec& b) {
      // Hidden and cell states start at zero.
      Vec h(H, 0), c(H, 0), out;
      for (std::int64_t t = 0; t < T; ++t) {
        Vec g(4 * H);
        for (std::int64_t r = 0; r < 4 * H; ++r) {
          g[r] = b[r];
          for (std::int64_t k = 0; k < inSize; ++k)
            g[r] += wi[r * inSize + k] * in[t * inSize + k];
          for (std::int64_t k = 0; k < H; ++k)
            g[r] += wh[r * H + k] * h[k];
        }
        for (std::int64_t j = 0; j < H; ++j) {
          c[j] = sigmoid(g[H + j]) * c[j] + sigmoid(g[j]) * std::tanh(g[3 * H + j]);
          h[j] = sigmoid(g[2 * H + j]) * std::tanh(c[j]);
        }
        // Every step's h is kept, matching output_sequence.
        out.insert(out.end(), h.begin(), h.end());
      }
      return out;
    };
    const Vec l1 = lstm(Vec(xIn.begin(), xIn.end()), I, wi1v, wh1v, b1v);
    const Vec l2 = lstm(l1, H, wi2v, wh2v, b2v);
    Vec logits = linear(l2, wov, bov, H, O), expected;
    for (std::int64_t t = 0; t < T; ++t) {
      // A two-class softmax per step, shifted by the larger logit.
      const double m = std::max(logits[t * O], logits[t * O + 1]);
      const double a = std::exp(logits[t * O] - m), b = std::exp(logits[t * O + 1] - m);
      expected.push_back(a / (a + b));
      expected.push_back(b / (a + b));
    }
    expectOutputs(actual, expected, v);
  }
}

TEST(WholeProgramTest, ResNetBlockWithPalettizedWeight) {
  // Three channels on a 6-by-5 image, 3-by-3 kernels and two outputs.
  const std::int64_t C = 3, H = 6, W = 5, K = 3, E = 2;
  const auto xIn = randomValues(C * H * W, 3);
  // There are eight table entries. Index (k*5+3) % 8 visits every entry because 5 and 8 share no
  // factor. For example, k = 0 gives 3, which is 0.125.
  const std::vector<float> lut{-0.5f, -0.25f, 0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f};
  std::vector<int> indices(C * C * K * K);
  for (std::size_t k = 0; k < indices.size(); ++k)
    indices[k] = static_cast<int>((k * 5 + 3) % 8);
  for (const Variant& v : kVariants) {
    ModelFolderWriter w(v.version, v.opset);
    Weights p{w, v.weightType, 500};
    w.input("x", "fp32", {1, C, H, W});
    // This weight does not go through Weights and is never fp16-rounded. The reference rebuilds it
    // from lut at 603.
    w.palettized("conv1_w", {C, C, K, K}, lut, indices, 3);
    const auto [cw2, cw2v] = p.make("conv2_w", {C, C, K, K});
    const auto [mean, meanv] = p.make("bn_mean", {C});
    const auto [gamma, gammav] = p.make("bn_gamma", {C});
    const auto [lw, lwv] = p.make("fc_w", {E, C});
    // Variance differs per channel so each channel's normalization scale differs.
    std::vector<float> variance{0.5f, 1.0f, 2.0f};
    w.constant("bn_var", "fp32", {C}, variance);
    w.constantString("same", "same");
    const std::string dt = "fp32";
    w.op("conv", {{"c1", dt, {1, C, H, W}}},
         {{"x", "x"}, {"weight", "conv1_w"}, {"pad_type", "same"}});
    // Gamma but no beta: the reference scales by gamma and adds no shift.
    w.op("batch_norm", {{"n1", dt, {1, C, H, W}}},
         {{"x", "c1"}, {"mean", mean}, {"variance", "bn_var"}, {"gamma", gamma}});
    w.op("relu", {{"a1", dt, {1, C, H, W}}}, {{"x", "n1"}});
    w.op("conv", {{"c2", dt, {1, C, H, W}}}, {{"x", "a1"}, {"weight", cw2}, {"pad_type", "same"}});
    w.op("add", {{"r", dt, {1, C, H, W}}}, {{"x", "c2"}, {"y", "x"}});
    w.op("relu", {{"a2", dt, {1, C, H, W}}}, {{"x", "r"}});
    // Averaging over the last two axes without keep_dims leaves [1, C].
    w.constantInts("hw", "int32", {2}, {-2, -1});
    w.constantInts("keep", "bool", {}, {0});
    w.op("reduce_mean", {{"pool", dt, {1, C}}},
         {{"x", "a2"}, {"axes", "hw"}, {"keep_dims", "keep"}});
    w.op("linear", {{"y", dt, {1, E}}}, {{"x", "pool"}, {"weight", lw}});
    w.output("y");
    const auto actual = runModel(w, "x", {1, C, H, W}, xIn, "y");

    Vec w1(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k)
      w1[k] = lut[indices[k]];
    // Same-padded 3-by-3 convolution without bias. Taps falling outside the image add nothing.
    auto conv = [&](const Vec& in, const Vec& kernel) {
      Vec out(C * H * W);
      for (std::int64_t o = 0; o < C; ++o)
        for (std::int64_t y = 0; y < H; ++y)
          for (std::int64_t x = 0; x < W; ++x) {
            double s = 0;
            for (std::int64_t c = 0; c < C; ++c)
              for (std::int64_t ky = 0; ky < K; ++ky)
                for (std::int64_t kx = 0; kx < K; ++kx) {
                  const std::int64_t sy = y + ky - 1, sx = x + kx - 1;
                  if (sy >= 0 && sy < H && sx >= 0 && sx < W)
                    s += in[(c * H + sy) * W + sx] * kernel[((o * C + c) * K + ky) * K + kx];
                }
            out[(o * H + y) * W + x] = s;
          }
      return out;
    };
    const Vec x(xIn.begin(), xIn.end());
    Vec a1 = conv(x, w1);
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t k = 0; k < H * W; ++k) {
        double& e = a1[c * H * W + k];
        // Batch norm and ReLU are applied in place to the first convolution's output.
        e = std::max(0.0, gammav[c] * (e - meanv[c]) / std::sqrt(variance[c] + 1e-5));
      }
    const Vec c2 = conv(a1, cw2v);
    Vec pooled(C, 0);
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t k = 0; k < H * W; ++k)
        pooled[c] += std::max(0.0, c2[c * H * W + k] + x[c * H * W + k]);
      pooled[c] /= double(H * W);
    }
    expectOutputs(actual, linear(pooled, lwv, {}, C, E), v);
  }
}

}  // namespace
}  // namespace modelruntime
