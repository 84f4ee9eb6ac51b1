// Speed of networks whose products the network quantizes itself (w8a8: quantize → dequantize
// before every linear and pointwise convolution, int8 weights with one scale per output channel),
// beside the same network in fp32, on 1, 2 and 4 threads, measured in one run:
// - the split-form Nemotron 3 diarizer network as it runs after the CPU projection, for the
//   `fast32-split` and `c128-split` shapes (340 and 436 packed frames): a 17-layer conformer
//   (width 512, 8 heads, feed-forward 2048, depthwise kernel 9), a projection to 192, an 18-layer
//   transformer (8 heads, feed-forward 768) and the two speaker heads; attention in the plain form
//   (matmul, scale, softmax, matmul), its products in fp32 in every variant;
// - a converter-style activation-quantized MLP: 340 rows, 512 → 2048 (silu) → 512, twice.
// Random weights (uniform, ±1/√fan-in, quantized symmetrically per channel); activation scales
// of calibrated networks: ±4 over 8 bits after a normalisation, uint8 with a zero point for the
// non-negative-leaning results of silu and relu. Also prints how far the int8 results lie from
// the round trip's: an activation that float rounding puts on the other side of a rounding
// boundary is one quantization step off, and such steps add up over the layers.
//
// Each row: fp32 network, the w8a8 network as a float round trip (MERVANE_RUNTIME_FP32=1: the
// quantize and dequantize steps run, the products in fp32) and with int8 products, in ms per
// prediction, and the speed-ups of int8 over both. Run once more with ONEDNN_MAX_CPU_ISA=AVX2 to
// see the AVX2 kernels (the int8 products then use the runtime's own AVX2 kernel).
//
// usage: QuantizedNetworkBench [repeats = 5]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <string>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/PrecisionPolicy.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/PlannedSteps.h"
#include "ModelRuntime/Testing/QuantizedOps.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/bench/BenchSupport.h"
#include "ModelRuntime/operators/QuantizedGemm.h"

namespace modelruntime {
namespace {

struct Encoder {
  std::int64_t layers, width, heads, feedForward, kernel;
};
constexpr Encoder kConformer{17, 512, 8, 2048, 9};
constexpr Encoder kTransformer{18, 192, 8, 768, 0};

const ActivationScale kNormalized{4.0f / 127, 0, "int8"};
const ActivationScale kActivated{6.0f / 255, 12, "uint8"};

class NetworkWriter {
 public:
  NetworkWriter(std::int64_t frames, bool quantized)
      : frames_(frames), quantized_(quantized), engine_(11) {}

  void writeSplitNetwork(const std::string& folder) {
    w_.input("packed", "fp32", {1, frames_, kConformer.width});
    commonConstants();
    std::string x = "packed";
    for (std::int64_t l = 0; l < kConformer.layers; ++l) {
      x = layer(kConformer, x, "c" + std::to_string(l) + "_");
    }
    x = product(x, "narrow", kConformer.width, kTransformer.width, false, kNormalized);
    for (std::int64_t l = 0; l < kTransformer.layers; ++l) {
      x = layer(kTransformer, x, "t" + std::to_string(l) + "_");
    }
    w_.op("sigmoid", {{"speaker_preds", "fp32", shape(8)}},
          {{"x", product(x, "head", kTransformer.width, 8, true, kNormalized)}});
    w_.op("sigmoid", {{"speaker_preds_10ms", "fp32", shape(64)}},
          {{"x", product(x, "head10", kTransformer.width, 64, true, kNormalized)}});
    w_.output("speaker_preds");
    w_.output("speaker_preds_10ms");
    w_.write(folder);
  }

  void writeMlp(const std::string& folder) {
    w_.input("x", "fp32", {1, frames_, 512});
    std::string x = "x";
    for (int block = 0; block < 2; ++block) {
      const std::string p = "mlp" + std::to_string(block) + "_";
      const std::string hidden = product(x, p + "in", 512, 2048, true, kNormalized);
      w_.op("silu", {{p + "a", "fp32", shape(2048)}}, {{"x", hidden}});
      x = product(p + "a", p + "out", 2048, 512, true, kActivated);
    }
    w_.output(x);
    w_.write(folder);
  }

 private:
  std::vector<std::int64_t> shape(std::int64_t width) const { return {1, frames_, width}; }

  std::vector<float> uniform(std::int64_t count, float bound) {
    std::uniform_real_distribution<float> d(-bound, bound);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) {
      v = d(engine_);
    }
    return values;
  }

  // The weight of `out` × `in` (× 1 for a convolution), quantized in the w8a8 network.
  std::string weight(const std::string& name, std::vector<std::int64_t> dims) {
    std::int64_t count = 1;
    for (std::int64_t d : dims) {
      count *= d;
    }
    const auto values = uniform(count, 1.0f / std::sqrt(static_cast<float>(dims[1])));
    // Dequantized to fp32, so that the round trip applies just the network's quantization.
    return quantized_ ? writeQuantizedWeight(w_, name, dims, values)
                      : w_.constant(name, "fp16", dims, values);
  }

  // The activations of a product as the network gives them to it.
  std::string operand(const std::string& x, const std::string& name,
                      const std::vector<std::int64_t>& dims, const ActivationScale& scale) {
    return quantized_ ? writeQuantizedActivation(w_, x, name + "_x", dims, scale) : x;
  }

  std::string product(const std::string& x, const std::string& name, std::int64_t in,
                      std::int64_t out, bool bias, const ActivationScale& scale) {
    std::vector<ModelFolderWriter::Arg> args{{"x", operand(x, name, shape(in), scale)},
                                             {"weight", weight(name + "_w", {out, in})}};
    if (bias) {
      args.emplace_back("bias", w_.constant(name + "_b", "fp16", {out}, uniform(out, 0.1f)));
    }
    w_.op("linear", {{name, "fp32", shape(out)}}, args);
    return name;
  }

  void commonConstants() {
    w_.constantInts("ax_last", "int32", {1}, {-1});
    w_.constantInts("ax_s", "int32", {}, {-1});
    w_.constantInts("ax1", "int32", {}, {1});
    w_.constantInts("two", "int32", {}, {2});
    w_.constantInts("ty", "bool", {}, {1});
    w_.constantInts("tn", "bool", {}, {0});
    w_.constant("half", "fp32", {}, {0.5f});
    w_.constantString("same", "same");
    w_.constantString("valid", "valid");
    w_.constantInts("perm_h", "int32", {4}, {0, 2, 1, 3});
    w_.constantInts("perm_ct", "int32", {3}, {0, 2, 1});
  }

  std::string normalized(const std::string& x, const std::string& out, std::int64_t width) {
    w_.op("layer_norm", {{out, "fp32", shape(width)}},
          {{"x", x},
           {"axes", "ax_last"},
           {"gamma", w_.constant(out + "_g", "fp16", {width}, std::vector<float>(width, 1.0f))},
           {"beta", w_.constant(out + "_b", "fp16", {width}, uniform(width, 0.05f))}});
    return out;
  }

  std::string residual(const std::string& x, const std::string& y, const std::string& out,
                       std::int64_t width) {
    w_.op("add", {{out, "fp32", shape(width)}}, {{"x", x}, {"y", y}});
    return out;
  }

  std::string feedForward(const Encoder& e, const std::string& x, const std::string& p,
                          bool halfStep) {
    const std::string hidden = product(normalized(x, p + "n", e.width), p + "in", e.width,
                                       e.feedForward, true, kNormalized);
    w_.op(e.kernel == 0 ? "relu" : "silu", {{p + "a", "fp32", shape(e.feedForward)}},
          {{"x", hidden}});
    std::string out = product(p + "a", p + "out", e.feedForward, e.width, true, kActivated);
    if (halfStep) {
      w_.op("mul", {{p + "s", "fp32", shape(e.width)}}, {{"x", out}, {"y", "half"}});
      out = p + "s";
    }
    return residual(x, out, p + "r", e.width);
  }

  std::string attention(const Encoder& e, const std::string& x, const std::string& p) {
    const std::int64_t t = frames_, dh = e.width / e.heads;
    const std::string n = normalized(x, p + "n", e.width);
    const std::string split = w_.constantInts(p + "hs", "int32", {4}, {1, t, e.heads, dh});
    std::string heads[3];
    const char* names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
      const std::string h = product(n, p + names[i], e.width, e.width, true, kNormalized);
      w_.op("reshape", {{h + "_r", "fp32", {1, t, e.heads, dh}}}, {{"x", h}, {"shape", split}});
      w_.op("transpose", {{h + "_t", "fp32", {1, e.heads, t, dh}}},
            {{"x", h + "_r"}, {"perm", "perm_h"}});
      heads[i] = h + "_t";
    }
    w_.op("matmul", {{p + "s", "fp32", {1, e.heads, t, t}}},
          {{"x", heads[0]}, {"y", heads[1]}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
    w_.op(
        "mul", {{p + "s2", "fp32", {1, e.heads, t, t}}},
        {{"x", p + "s"},
         {"y", w_.constant(p + "scale", "fp32", {}, {1.0f / std::sqrt(static_cast<float>(dh))})}});
    w_.op("softmax", {{p + "pr", "fp32", {1, e.heads, t, t}}}, {{"x", p + "s2"}, {"axis", "ax_s"}});
    w_.op("matmul", {{p + "o", "fp32", {1, e.heads, t, dh}}},
          {{"x", p + "pr"}, {"y", heads[2]}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
    w_.op("transpose", {{p + "o_t", "fp32", {1, t, e.heads, dh}}},
          {{"x", p + "o"}, {"perm", "perm_h"}});
    w_.op("reshape", {{p + "o_r", "fp32", shape(e.width)}},
          {{"x", p + "o_t"}, {"shape", w_.constantInts(p + "ms", "int32", {3}, {1, t, e.width})}});
    const std::string out =
        product(p + "o_r", p + "wo", e.width, e.width, true, {2.0f / 127, 0, "int8"});
    return residual(x, out, p + "r", e.width);
  }

  std::string pointwise(const std::string& x, const std::string& name, std::int64_t in,
                        std::int64_t out, const ActivationScale& scale) {
    const std::vector<std::int64_t> dims{1, in, frames_};
    w_.op("conv", {{name, "fp32", {1, out, frames_}}},
          {{"x", operand(x, name, dims, scale)},
           {"weight", weight(name + "_w", {out, in, 1})},
           {"pad_type", "valid"}});
    return name;
  }

  std::string convolution(const Encoder& e, const std::string& x, const std::string& p) {
    const std::int64_t t = frames_, width = e.width;
    w_.op("transpose", {{p + "in", "fp32", {1, width, t}}},
          {{"x", normalized(x, p + "n", width)}, {"perm", "perm_ct"}});
    const std::string gated = pointwise(p + "in", p + "pw1", width, 2 * width, kNormalized);
    w_.op("split", {{p + "ga", "fp32", {1, width, t}}, {p + "gb", "fp32", {1, width, t}}},
          {{"x", gated}, {"axis", "ax1"}, {"num_splits", "two"}});
    w_.op("sigmoid", {{p + "gs", "fp32", {1, width, t}}}, {{"x", p + "gb"}});
    w_.op("mul", {{p + "glu", "fp32", {1, width, t}}}, {{"x", p + "ga"}, {"y", p + "gs"}});
    w_.op("conv", {{p + "dw", "fp32", {1, width, t}}},
          {{"x", p + "glu"},
           {"weight",
            w_.constant(p + "dw_w", "fp16", {width, 1, e.kernel}, uniform(width * e.kernel, 0.3f))},
           {"pad_type", "same"},
           {"groups", w_.constantInts(p + "groups", "int32", {}, {width})}});
    w_.op("silu", {{p + "act", "fp32", {1, width, t}}}, {{"x", p + "dw"}});
    const std::string out = pointwise(p + "act", p + "pw2", width, width, kActivated);
    w_.op("transpose", {{p + "out", "fp32", shape(width)}}, {{"x", out}, {"perm", "perm_ct"}});
    return residual(x, p + "out", p + "r", width);
  }

  std::string layer(const Encoder& e, const std::string& x, const std::string& p) {
    std::string y = x;
    if (e.kernel != 0) {
      y = feedForward(e, y, p + "ff1_", true);
    }
    y = attention(e, y, p + "att_");
    if (e.kernel != 0) {
      y = convolution(e, y, p + "conv_");
    }
    y = feedForward(e, y, p + "ff2_", e.kernel != 0);
    return normalized(y, p + "out", e.width);
  }

  std::int64_t frames_;
  bool quantized_;
  ModelFolderWriter w_;
  std::mt19937 engine_;
};

std::unique_ptr<Model> load(const std::string& folder, int threads) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  configuration.threadCount = threads;
  return Model::load(folder, configuration);
}

double predictionSeconds(const std::string& folder, const NamedArrays& inputs, int threads,
                         int repeats) {
  auto model = load(folder, threads);
  return bench::bestSeconds(repeats, [&] { model->predict(inputs); });
}

// The largest difference of each output of the int8 products from the float round trip, as a
// share of that output's range there.
void printDeviation(const std::string& w8a8, const NamedArrays& inputs) {
  setenv(kForceFp32Variable, "1", 1);
  const NamedArrays roundTrip = load(w8a8, 4)->predict(inputs);
  unsetenv(kForceFp32Variable);
  const NamedArrays int8 = load(w8a8, 4)->predict(inputs);
  for (const auto& [name, array] : roundTrip) {
    const std::vector<float> want = array.toFloats();
    const std::vector<float> got = int8.at(name).toFloats();
    const auto [low, high] = std::minmax_element(want.begin(), want.end());
    double worst = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, std::fabs(static_cast<double>(got[k]) - want[k]));
    }
    std::printf("  %s: int8 off the float round trip by at most %.2e of its range\n", name.c_str(),
                worst / std::max<double>(*high - *low, 1e-30));
  }
}

void compare(const char* label, const std::string& fp32, const std::string& w8a8,
             const NamedArrays& inputs, int repeats) {
  const std::vector<std::string> steps = plannedSteps(w8a8);
  std::printf("%s: %td int8 product steps, %td quantize steps left\n", label,
              std::count(steps.begin(), steps.end(), "quantized_product"),
              std::count(steps.begin(), steps.end(), "quantize"));
  for (const int threads : {1, 2, 4}) {
    const double plain = predictionSeconds(fp32, inputs, threads, repeats);
    setenv(kForceFp32Variable, "1", 1);
    const double roundTrip = predictionSeconds(w8a8, inputs, threads, repeats);
    unsetenv(kForceFp32Variable);
    const double int8 = predictionSeconds(w8a8, inputs, threads, repeats);
    std::printf("%-22s %7d %10.2f %12.2f %10.2f %12.2f %14.2f\n", label, threads, plain * 1e3,
                roundTrip * 1e3, int8 * 1e3, plain / int8, roundTrip / int8);
  }
  printDeviation(w8a8, inputs);
}

const char* kernelName() {
  const auto kernel = quantizedKernel();
  return !kernel                              ? "none (float round trip)"
         : *kernel == QuantizedKernel::oneDnn ? "oneDNN u8s8 (VNNI)"
         : *kernel == QuantizedKernel::pairs  ? "AVX2 int16 pairs"
                                              : "portable";
}

void run(int repeats) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
  TestFolder folder;
  std::printf("oneDNN ISA 0x%x; int8 kernel: %s\n",
              static_cast<unsigned>(dnnl_get_effective_cpu_isa()), kernelName());
  std::printf("%-22s %7s %10s %12s %10s %12s %14s\n", "network", "threads", "fp32 ms", "round trip",
              "int8 ms", "fp32/int8", "roundtrip/int8");
  {
    const std::string fp32 = folder.file("mlp.mlmodelc");
    const std::string w8a8 = folder.file("mlp_w8a8.mlmodelc");
    NetworkWriter(340, false).writeMlp(fp32);
    NetworkWriter(340, true).writeMlp(w8a8);
    std::mt19937 engine(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(340 * 512);
    for (float& v : x) {
      v = d(engine);
    }
    compare("MLP 340x512x2048 x2", fp32, w8a8, {{"x", MultiArray::fromFloats({1, 340, 512}, x)}},
            repeats);
  }
  for (const auto& [name, frames] :
       {std::pair<const char*, std::int64_t>{"fast32-split-w8a8", 340}, {"c128-split-w8a8", 436}}) {
    const std::string fp32 = folder.file(std::string(name) + ".mlmodelc");
    const std::string w8a8 = folder.file(std::string(name) + "_q.mlmodelc");
    NetworkWriter(frames, false).writeSplitNetwork(fp32);
    NetworkWriter(frames, true).writeSplitNetwork(w8a8);
    std::mt19937 engine(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> packed(static_cast<std::size_t>(frames * 512));
    for (float& v : packed) {
      v = d(engine);
    }
    compare(name, fp32, w8a8, {{"packed", MultiArray::fromFloats({1, frames, 512}, packed)}},
            repeats);
  }
}

}  // namespace
}  // namespace modelruntime

int main(int argc, char** argv) {
  modelruntime::run(argc > 1 ? std::atoi(argv[1]) : 5);
  return 0;
}
