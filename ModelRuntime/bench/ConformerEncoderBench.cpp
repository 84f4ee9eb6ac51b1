// Speed of a conformer-encoder-shaped network: 17 layers, width 512, 8 heads, feed-forward 2048,
// depthwise kernel 9, a 1.12 s chunk (14 encoder frames at 80 ms) attending over a 376-frame
// cache, random fp16 weights. Prints time per chunk, achieved GFLOP/s and the ratio to the
// OpenBLAS sgemm peak measured in the same run, with 1, 2 and all threads, and the heap
// allocations of one repeated prediction.
//
// usage: ConformerEncoderBench [repeats]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/AllocationCounter.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

constexpr std::int64_t kLayers = 17, kWidth = 512, kHeads = 8, kFeedForward = 2048, kKernel = 9;
constexpr std::int64_t kFrames = 14, kCache = 376, kKeys = kFrames + kCache;

std::vector<float> randomWeights(std::size_t n, std::mt19937& engine, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(engine);
  return v;
}

double linearFlops(std::int64_t rows, std::int64_t in, std::int64_t out) {
  return 2.0 * rows * in * out;
}

double layerFlops() {
  const double ff =
      2 * (linearFlops(kFrames, kWidth, kFeedForward) + linearFlops(kFrames, kFeedForward, kWidth));
  const double projections =
      2 * linearFlops(kFrames, kWidth, kWidth) + 2 * linearFlops(kKeys, kWidth, kWidth);
  const double attention = 2 * 2.0 * kFrames * kKeys * kWidth;
  const double conv = linearFlops(kFrames, kWidth, 2 * kWidth) + 2.0 * kFrames * kWidth * kKernel +
                      linearFlops(kFrames, kWidth, kWidth);
  return ff + projections + attention + conv;
}

void writeEncoder(const std::string& folder) {
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios17");
  std::mt19937 engine(7);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
  const std::string dt = "fp32";
  w.input("x", dt, {1, kFrames, kWidth});
  w.input("cache", dt, {kLayers, 1, kCache, kWidth});
  auto ints = [&](const std::string& name, std::vector<std::int64_t> v) {
    return w.constantInts(name, "int32", {static_cast<std::int64_t>(v.size())}, v);
  };
  auto weight = [&](const std::string& name, std::vector<std::int64_t> shape) {
    std::int64_t n = 1;
    for (auto d : shape)
      n *= d;
    return w.constant(name, "fp16", shape,
                      randomWeights(static_cast<std::size_t>(n), engine, scale));
  };
  ints("ax_last", {-1});
  w.constant("half", "fp32", {}, {0.5f});
  w.constant("att_scale", "fp32", {}, {1.0f / 8.0f});
  w.constantInts("ax1", "int32", {}, {1});
  w.constantInts("two", "int32", {}, {2});
  w.constantInts("ax_t", "int32", {}, {1});
  w.constantInts("ax_s", "int32", {}, {-1});
  w.constantInts("ty", "bool", {}, {1});
  w.constantInts("tn", "bool", {}, {0});
  w.constantInts("groups", "int32", {}, {kWidth});
  w.constantString("same", "same");
  w.constantString("valid", "valid");
  ints("perm_h", {0, 2, 1, 3});
  ints("perm_ct", {0, 2, 1});
  ints("q_shape", {1, kFrames, kHeads, kWidth / kHeads});
  ints("kv_shape", {1, kKeys, kHeads, kWidth / kHeads});
  ints("model_shape", {1, kFrames, kWidth});
  const std::int64_t dh = kWidth / kHeads;
  std::string x = "x";
  w.op("split",
       [] {
         std::vector<ModelFolderWriter::Declared> caches;
         for (std::int64_t l = 0; l < kLayers; ++l)
           caches.push_back({"cache_" + std::to_string(l), "fp32", {1, 1, kCache, kWidth}});
         return caches;
       }(),
       {{"x", "cache"},
        {"axis", w.constantInts("ax0", "int32", {}, {0})},
        {"num_splits", w.constantInts("layers", "int32", {}, {kLayers})}});
  for (std::int64_t l = 0; l < kLayers; ++l) {
    const std::string p = "l" + std::to_string(l) + "_";
    auto ln = [&](const std::string& in, const std::string& out, std::vector<std::int64_t> shape) {
      w.op("layer_norm", {{out, dt, shape}},
           {{"x", in},
            {"axes", "ax_last"},
            {"gamma", weight(out + "_g", {kWidth})},
            {"beta", weight(out + "_b", {kWidth})}});
    };
    auto feedForward = [&](const std::string& in, const std::string& tag) {
      ln(in, p + tag + "_n", {1, kFrames, kWidth});
      w.op("linear", {{p + tag + "_h", dt, {1, kFrames, kFeedForward}}},
           {{"x", p + tag + "_n"},
            {"weight", weight(p + tag + "_w1", {kFeedForward, kWidth})},
            {"bias", weight(p + tag + "_b1", {kFeedForward})}});
      w.op("silu", {{p + tag + "_a", dt, {1, kFrames, kFeedForward}}}, {{"x", p + tag + "_h"}});
      w.op("linear", {{p + tag + "_o", dt, {1, kFrames, kWidth}}},
           {{"x", p + tag + "_a"},
            {"weight", weight(p + tag + "_w2", {kWidth, kFeedForward})},
            {"bias", weight(p + tag + "_b2", {kWidth})}});
      w.op("mul", {{p + tag + "_s", dt, {1, kFrames, kWidth}}},
           {{"x", p + tag + "_o"}, {"y", "half"}});
      w.op("add", {{p + tag + "_r", dt, {1, kFrames, kWidth}}}, {{"x", in}, {"y", p + tag + "_s"}});
      return p + tag + "_r";
    };
    const std::string r1 = feedForward(x, "ff1");
    // Attention over the cache followed by the chunk.
    ln(r1, p + "att_n", {1, kFrames, kWidth});
    w.op("squeeze", {{p + "cache", dt, {1, kCache, kWidth}}},
         {{"x", "cache_" + std::to_string(l)},
          {"axes", w.constantInts(p + "sq", "int32", {1}, {0})}});
    w.op("concat", {{p + "kv_in", dt, {1, kKeys, kWidth}}},
         {{"values", std::vector<std::string>{p + "cache", p + "att_n"}}, {"axis", "ax_t"}});
    w.op("linear", {{p + "q", dt, {1, kFrames, kWidth}}},
         {{"x", p + "att_n"}, {"weight", weight(p + "wq", {kWidth, kWidth})}});
    w.op("linear", {{p + "k", dt, {1, kKeys, kWidth}}},
         {{"x", p + "kv_in"}, {"weight", weight(p + "wk", {kWidth, kWidth})}});
    w.op("linear", {{p + "v", dt, {1, kKeys, kWidth}}},
         {{"x", p + "kv_in"}, {"weight", weight(p + "wv", {kWidth, kWidth})}});
    w.op("reshape", {{p + "q_r", dt, {1, kFrames, kHeads, dh}}},
         {{"x", p + "q"}, {"shape", "q_shape"}});
    w.op("reshape", {{p + "k_r", dt, {1, kKeys, kHeads, dh}}},
         {{"x", p + "k"}, {"shape", "kv_shape"}});
    w.op("reshape", {{p + "v_r", dt, {1, kKeys, kHeads, dh}}},
         {{"x", p + "v"}, {"shape", "kv_shape"}});
    w.op("transpose", {{p + "q_t", dt, {1, kHeads, kFrames, dh}}},
         {{"x", p + "q_r"}, {"perm", "perm_h"}});
    w.op("transpose", {{p + "k_t", dt, {1, kHeads, kKeys, dh}}},
         {{"x", p + "k_r"}, {"perm", "perm_h"}});
    w.op("transpose", {{p + "v_t", dt, {1, kHeads, kKeys, dh}}},
         {{"x", p + "v_r"}, {"perm", "perm_h"}});
    w.op("matmul", {{p + "s", dt, {1, kHeads, kFrames, kKeys}}},
         {{"x", p + "q_t"}, {"y", p + "k_t"}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
    w.op("mul", {{p + "s2", dt, {1, kHeads, kFrames, kKeys}}},
         {{"x", p + "s"}, {"y", "att_scale"}});
    w.op("softmax", {{p + "pr", dt, {1, kHeads, kFrames, kKeys}}},
         {{"x", p + "s2"}, {"axis", "ax_s"}});
    w.op("matmul", {{p + "o", dt, {1, kHeads, kFrames, dh}}},
         {{"x", p + "pr"}, {"y", p + "v_t"}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
    w.op("transpose", {{p + "o_t", dt, {1, kFrames, kHeads, dh}}},
         {{"x", p + "o"}, {"perm", "perm_h"}});
    w.op("reshape", {{p + "o_r", dt, {1, kFrames, kWidth}}},
         {{"x", p + "o_t"}, {"shape", "model_shape"}});
    w.op("linear", {{p + "att", dt, {1, kFrames, kWidth}}},
         {{"x", p + "o_r"}, {"weight", weight(p + "wo", {kWidth, kWidth})}});
    w.op("add", {{p + "r2", dt, {1, kFrames, kWidth}}}, {{"x", r1}, {"y", p + "att"}});
    // Convolution module.
    ln(p + "r2", p + "conv_n", {1, kFrames, kWidth});
    w.op("transpose", {{p + "c_in", dt, {1, kWidth, kFrames}}},
         {{"x", p + "conv_n"}, {"perm", "perm_ct"}});
    w.op("conv", {{p + "c1", dt, {1, 2 * kWidth, kFrames}}},
         {{"x", p + "c_in"},
          {"weight", weight(p + "pw1", {2 * kWidth, kWidth, 1})},
          {"pad_type", "valid"}});
    w.op("split", {{p + "ga", dt, {1, kWidth, kFrames}}, {p + "gb", dt, {1, kWidth, kFrames}}},
         {{"x", p + "c1"}, {"axis", "ax1"}, {"num_splits", "two"}});
    w.op("sigmoid", {{p + "gs", dt, {1, kWidth, kFrames}}}, {{"x", p + "gb"}});
    w.op("mul", {{p + "glu", dt, {1, kWidth, kFrames}}}, {{"x", p + "ga"}, {"y", p + "gs"}});
    w.op("conv", {{p + "c2", dt, {1, kWidth, kFrames}}},
         {{"x", p + "glu"},
          {"weight", weight(p + "dw", {kWidth, 1, kKernel})},
          {"pad_type", "same"},
          {"groups", "groups"}});
    w.op(
        "batch_norm", {{p + "c3", dt, {1, kWidth, kFrames}}},
        {{"x", p + "c2"},
         {"mean", weight(p + "bn_m", {kWidth})},
         {"variance", w.constant(p + "bn_v", "fp32", {kWidth}, std::vector<float>(kWidth, 1.0f))}});
    w.op("silu", {{p + "c4", dt, {1, kWidth, kFrames}}}, {{"x", p + "c3"}});
    w.op("conv", {{p + "c5", dt, {1, kWidth, kFrames}}},
         {{"x", p + "c4"},
          {"weight", weight(p + "pw2", {kWidth, kWidth, 1})},
          {"pad_type", "valid"}});
    w.op("transpose", {{p + "c_out", dt, {1, kFrames, kWidth}}},
         {{"x", p + "c5"}, {"perm", "perm_ct"}});
    w.op("add", {{p + "r3", dt, {1, kFrames, kWidth}}}, {{"x", p + "r2"}, {"y", p + "c_out"}});
    const std::string r4 = feedForward(p + "r3", "ff2");
    ln(r4, p + "out", {1, kFrames, kWidth});
    x = p + "out";
  }
  w.output(x);
  w.write(folder);
}

// OpenBLAS's own multi-threaded sgemm on 1024² matrices with `threads` threads.
double sgemmPeakGflops(int threads) {
  openblas_set_num_threads(threads);
  const int n = 1024;
  std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
  double best = 0;
  for (int k = 0; k < 5; ++k) {
    const auto start = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, 2.0 * n * n * n / s / 1e9);
  }
  openblas_set_num_threads(1);
  return best;
}

int run(int repeats) {
  TestFolder folder;
  const std::string path = folder.file("encoder.mlmodelc");
  std::printf("writing a %lld-layer encoder (width %lld, %lld heads, ff %lld, kernel %lld)...\n",
              static_cast<long long>(kLayers), static_cast<long long>(kWidth),
              static_cast<long long>(kHeads), static_cast<long long>(kFeedForward),
              static_cast<long long>(kKernel));
  writeEncoder(path);
  const double flops = layerFlops() * kLayers;
  std::printf("chunk: %lld frames (1.12 s), cache %lld frames; %.2f GFLOP per chunk\n",
              static_cast<long long>(kFrames), static_cast<long long>(kCache), flops / 1e9);
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> threadCounts{1, 2};
  if (all > 2)
    threadCounts.push_back(all);
  std::mt19937 engine(3);
  const auto x = randomWeights(kFrames * kWidth, engine, 1);
  const auto cache = randomWeights(kLayers * kCache * kWidth, engine, 1);
  std::printf("%8s %14s %10s %12s %8s %12s\n", "threads", "ms per chunk", "GFLOP/s",
              "sgemm GFLOP/s", "ratio", "allocations");
  for (int threads : threadCounts) {
    ModelConfiguration config;
    config.threadCount = threads;
    auto model = Model::load(path, config);
    const NamedArrays inputs{
        {"x", MultiArray::fromFloats({1, kFrames, kWidth}, x)},
        {"cache", MultiArray::fromFloats({kLayers, 1, kCache, kWidth}, cache)}};
    model->predict(inputs);
    const std::int64_t before = allocationCount();
    model->predict(inputs);
    const std::int64_t allocations = allocationCount() - before;
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
      const auto start = std::chrono::steady_clock::now();
      model->predict(inputs);
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double achieved = flops / best / 1e9;
    const double peak = sgemmPeakGflops(threads);
    std::printf("%8d %14.2f %10.1f %12.1f %8.2f %12lld\n", threads, best * 1e3, achieved, peak,
                achieved / peak, static_cast<long long>(allocations));
  }
  return 0;
}

}  // namespace
}  // namespace modelruntime

int main(int argc, char** argv) {
  return modelruntime::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
}
