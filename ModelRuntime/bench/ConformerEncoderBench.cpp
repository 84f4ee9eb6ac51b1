// Speed of a conformer-encoder-shaped network: 17 layers, width 512, 8 heads, feed-forward 2048,
// depthwise kernel 9, fp16 weights (about 100 M parameters), a chunk of 14 frames (1.12 s at
// 80 ms) and one of 390 frames, each attending over a 376-frame cache; attention written plain
// (matmul, scale, softmax, matmul) and as converters write it (relative positions with their own
// products and shift, the cache's padding masked by select). Prints the time per chunk
// and the GFLOP/s of its matrix products beside oneDNN's own at the same product shapes, measured
// in the same run, on 1, 2, 4 and all threads, in fp32 and (where the CPU has it) bf16; the heap
// allocations of a repeated prediction; the memory the loaded network keeps and peaks at; and
// the 14-frame prediction back to back with OpenBLAS and oneDNN on their own threads.
//
// usage: ConformerEncoderBench [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/AllocationCounter.h"
#include "ModelRuntime/Testing/ConverterAttention.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/bench/BenchSupport.h"

namespace modelruntime {
namespace {

// Sizes shared by productShapes and writeEncoder, so the counted products and the written network
// agree; kWidth / kHeads gives the per-head size, 512 / 8 = 64.
constexpr std::int64_t kLayers = 17, kWidth = 512, kHeads = 8, kFeedForward = 2048, kKernel = 9;
// Cache frames each layer attends over before the chunk; keys = frames + kCache, so 14 + 376 = 390
// and 390 + 376 = 766.
constexpr std::int64_t kCache = 376;

// Draws from the caller's engine, so successive calls continue one seeded sequence and the order
// of calls decides which values each tensor receives.
std::vector<float> randomWeights(std::size_t n, std::mt19937& engine, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(engine);
  return v;
}

// How attention is written: matmul, scale, softmax and matmul, or as converters write it, with
// relative positions (their own product and shift) and the cache's padding masked.
enum class Form { plain, converter };

// The matrix products of one chunk of `frames` frames.
std::vector<bench::ProductShape> productShapes(std::int64_t frames, Form form) {
  // Rows of the key, value and score products: the cache and the chunk together.
  const std::int64_t keys = frames + kCache;
  const int layers = static_cast<int>(kLayers);
  const int heads = static_cast<int>(kHeads);
  // Each entry is m × k × n with its count per chunk: two feed-forward modules per layer, one
  // product per head per layer for scores and for weighted values; e.g. at 14 frames the scores
  // are 14 × 64 × 390, 8 × 17 = 136 times.
  std::vector<bench::ProductShape> shapes{
      {frames, kWidth, kFeedForward, 2 * layers},       // feed-forward in
      {frames, kFeedForward, kWidth, 2 * layers},       // feed-forward out
      {frames, kWidth, kWidth, 3 * layers},             // query, attention out, pointwise 2
      {keys, kWidth, kWidth, 2 * layers},               // key, value
      {frames, kWidth / kHeads, keys, heads * layers},  // scores
      {frames, keys, kWidth / kHeads, heads * layers},  // weighted values
      {frames, kWidth, 2 * kWidth, layers},             // pointwise 1
  };
  // Converter form adds one per-head product with the scores' shape for the relative positions.
  if (form == Form::converter) {
    shapes.push_back({frames, kWidth / kHeads, keys, heads * layers});  // positions, shifted
  }
  return shapes;
}

// Every weight call consumes the engine in turn, so reordering ops changes the weights but, with
// the fixed seed, not whether two writes match.
void writeEncoder(const std::string& folder, std::int64_t frames, Form form) {
  const std::int64_t keys = frames + kCache;
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios17");
  std::mt19937 engine(7);
  // One bound for every random weight, 1/√512 ≈ 0.044, including layer-norm gains, biases and
  // batch-norm means.
  const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
  const std::string dt = "fp32";
  w.input("x", dt, {1, frames, kWidth});
  // All layers' caches arrive stacked on the leading axis and are split apart below.
  w.input("cache", dt, {kLayers, 1, kCache, kWidth});
  if (form == Form::converter) {
    // Only the converter form reads a cache length; it feeds the masks below.
    w.input("cache_length", "int32", {1});  // valid cache frames
  }
  // Writes v as a one-dimensional int32 constant sized by its length and returns the constant's
  // name.
  auto ints = [&](const std::string& name, std::vector<std::int64_t> v) {
    return w.constantInts(name, "int32", {static_cast<std::int64_t>(v.size())}, v);
  };
  // Element count is the product of the dimensions; values are drawn as floats and stored as fp16.
  auto weight = [&](const std::string& name, std::vector<std::int64_t> shape) {
    std::int64_t n = 1;
    for (auto d : shape)
      n *= d;
    return w.constant(name, "fp16", shape,
                      randomWeights(static_cast<std::size_t>(n), engine, scale));
  };
  // Shared constants are written once and referenced by name from every layer.
  ints("ax_last", {-1});
  w.constant("half", "fp32", {}, {0.5f});
  // 1/8 is 1/√64, the per-head size; it is written as a literal, so it tracks kWidth / kHeads only
  // while that stays 64.
  w.constant("att_scale", "fp32", {}, {1.0f / 8.0f});
  w.constantInts("ax1", "int32", {}, {1});
  w.constantInts("two", "int32", {}, {2});
  w.constantInts("ax_t", "int32", {}, {1});
  w.constantInts("ax_s", "int32", {}, {-1});
  // Boolean flags for matmul's transpose arguments: ty transposes, tn does not.
  w.constantInts("ty", "bool", {}, {1});
  w.constantInts("tn", "bool", {}, {0});
  // Groups equal to the channel count make the kernel-9 convolution depthwise.
  w.constantInts("groups", "int32", {}, {kWidth});
  w.constantString("same", "same");
  w.constantString("valid", "valid");
  ints("perm_h", {0, 2, 1, 3});
  ints("perm_ct", {0, 2, 1});
  ints("q_shape", {1, frames, kHeads, kWidth / kHeads});
  ints("kv_shape", {1, keys, kHeads, kWidth / kHeads});
  ints("model_shape", {1, frames, kWidth});
  const std::int64_t dh = kWidth / kHeads;
  // Converter form masks keys past the valid cache length and past the chunk length (the full
  // chunk here); plain form gets empty masks it never reads.
  const SequenceMasks masks =
      form == Form::converter
          ? writeSequenceMasks(w, "mask_",
                               {{kCache, "cache_length"},
                                {frames, w.constantInts("chunk_length", "int32", {1}, {frames})}})
          : SequenceMasks{};
  // Names the tensor entering the next layer; each layer replaces it with its own output.
  std::string x = "x";
  // The immediately invoked lambda lists one output per layer, cache_0 to cache_16, each {1, 1,
  // 376, 512}.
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
    // Prefix such as "l3_" keeps tensor and weight names unique across layers.
    const std::string p = "l" + std::to_string(l) + "_";
    // Each call writes its own gain and bias, so every normalisation has separate weights.
    auto ln = [&](const std::string& in, const std::string& out, std::vector<std::int64_t> shape) {
      w.op("layer_norm", {{out, dt, shape}},
           {{"x", in},
            {"axes", "ax_last"},
            {"gamma", weight(out + "_g", {kWidth})},
            {"beta", weight(out + "_b", {kWidth})}});
    };
    // Half-step feed-forward: normalise, widen to 2048, silu, narrow to 512, scale by 0.5 and add
    // to the input; returns the residual's name, with tag keeping ff1 and ff2 apart.
    auto feedForward = [&](const std::string& in, const std::string& tag) {
      ln(in, p + tag + "_n", {1, frames, kWidth});
      w.op("linear", {{p + tag + "_h", dt, {1, frames, kFeedForward}}},
           {{"x", p + tag + "_n"},
            {"weight", weight(p + tag + "_w1", {kFeedForward, kWidth})},
            {"bias", weight(p + tag + "_b1", {kFeedForward})}});
      w.op("silu", {{p + tag + "_a", dt, {1, frames, kFeedForward}}}, {{"x", p + tag + "_h"}});
      w.op("linear", {{p + tag + "_o", dt, {1, frames, kWidth}}},
           {{"x", p + tag + "_a"},
            {"weight", weight(p + tag + "_w2", {kWidth, kFeedForward})},
            {"bias", weight(p + tag + "_b2", {kWidth})}});
      w.op("mul", {{p + tag + "_s", dt, {1, frames, kWidth}}},
           {{"x", p + tag + "_o"}, {"y", "half"}});
      w.op("add", {{p + tag + "_r", dt, {1, frames, kWidth}}}, {{"x", in}, {"y", p + tag + "_s"}});
      return p + tag + "_r";
    };
    const std::string r1 = feedForward(x, "ff1");
    // Attention over the cache followed by the chunk.
    ln(r1, p + "att_n", {1, frames, kWidth});
    // Drops the layer axis, leaving {1, 376, 512}.
    w.op("squeeze", {{p + "cache", dt, {1, kCache, kWidth}}},
         {{"x", "cache_" + std::to_string(l)},
          {"axes", w.constantInts(p + "sq", "int32", {1}, {0})}});
    // Cache first, then the chunk, along time, so the chunk's frames are the last keys.
    w.op("concat", {{p + "kv_in", dt, {1, keys, kWidth}}},
         {{"values", std::vector<std::string>{p + "cache", p + "att_n"}}, {"axis", "ax_t"}});
    // Queries come from the chunk only, keys and values from cache plus chunk; none of these has a
    // bias.
    w.op("linear", {{p + "q", dt, {1, frames, kWidth}}},
         {{"x", p + "att_n"}, {"weight", weight(p + "wq", {kWidth, kWidth})}});
    w.op("linear", {{p + "k", dt, {1, keys, kWidth}}},
         {{"x", p + "kv_in"}, {"weight", weight(p + "wk", {kWidth, kWidth})}});
    w.op("linear", {{p + "v", dt, {1, keys, kWidth}}},
         {{"x", p + "kv_in"}, {"weight", weight(p + "wv", {kWidth, kWidth})}});
    std::string attended = p + "o_r";
    if (form == Form::converter) {
      // The weight callback keeps its own mutable counter, so each weight the converter form asks
      // for gets a new name ca_w0, ca_w1 and so on.
      attended = writeConverterAttention(
          w, p + "ca_", {frames, keys, kWidth, kHeads, masks.maskedKeys, "", true}, p + "q",
          p + "k", p + "v", [&, count = 0](const std::vector<std::int64_t>& shape) mutable {
            return weight(p + "ca_w" + std::to_string(count++), shape);
          });
    } else {
      // Splits width into 8 heads of 64 and moves heads ahead of time for batched per-head
      // products.
      w.op("reshape", {{p + "q_r", dt, {1, frames, kHeads, dh}}},
           {{"x", p + "q"}, {"shape", "q_shape"}});
      w.op("reshape", {{p + "k_r", dt, {1, keys, kHeads, dh}}},
           {{"x", p + "k"}, {"shape", "kv_shape"}});
      w.op("reshape", {{p + "v_r", dt, {1, keys, kHeads, dh}}},
           {{"x", p + "v"}, {"shape", "kv_shape"}});
      w.op("transpose", {{p + "q_t", dt, {1, kHeads, frames, dh}}},
           {{"x", p + "q_r"}, {"perm", "perm_h"}});
      w.op("transpose", {{p + "k_t", dt, {1, kHeads, keys, dh}}},
           {{"x", p + "k_r"}, {"perm", "perm_h"}});
      w.op("transpose", {{p + "v_t", dt, {1, kHeads, keys, dh}}},
           {{"x", p + "v_r"}, {"perm", "perm_h"}});
      // Scores q·kᵀ per head, {1, 8, frames, keys}, with transpose_y set.
      w.op("matmul", {{p + "s", dt, {1, kHeads, frames, keys}}},
           {{"x", p + "q_t"}, {"y", p + "k_t"}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
      w.op("mul", {{p + "s2", dt, {1, kHeads, frames, keys}}},
           {{"x", p + "s"}, {"y", "att_scale"}});
      // Softmax over keys; the plain form has no mask, so all 376 cache frames always count.
      w.op("softmax", {{p + "pr", dt, {1, kHeads, frames, keys}}},
           {{"x", p + "s2"}, {"axis", "ax_s"}});
      // Weighted values are moved back to time-major and merged to width 512 for the output
      // projection.
      w.op("matmul", {{p + "o", dt, {1, kHeads, frames, dh}}},
           {{"x", p + "pr"}, {"y", p + "v_t"}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
      w.op("transpose", {{p + "o_t", dt, {1, frames, kHeads, dh}}},
           {{"x", p + "o"}, {"perm", "perm_h"}});
      w.op("reshape", {{p + "o_r", dt, {1, frames, kWidth}}},
           {{"x", p + "o_t"}, {"shape", "model_shape"}});
    }
    w.op("linear", {{p + "att", dt, {1, frames, kWidth}}},
         {{"x", attended}, {"weight", weight(p + "wo", {kWidth, kWidth})}});
    // Residual around attention uses r1, the first feed-forward's output, not its normalised form.
    w.op("add", {{p + "r2", dt, {1, frames, kWidth}}}, {{"x", r1}, {"y", p + "att"}});
    // Convolution module.
    ln(p + "r2", p + "conv_n", {1, frames, kWidth});
    // The convolution module runs channels-first, {1, 512, frames}.
    w.op("transpose", {{p + "c_in", dt, {1, kWidth, frames}}},
         {{"x", p + "conv_n"}, {"perm", "perm_ct"}});
    // Pointwise convolution doubles the channels to 1024; the split and sigmoid below gate one
    // half by the other.
    w.op("conv", {{p + "c1", dt, {1, 2 * kWidth, frames}}},
         {{"x", p + "c_in"},
          {"weight", weight(p + "pw1", {2 * kWidth, kWidth, 1})},
          {"pad_type", "valid"}});
    w.op("split", {{p + "ga", dt, {1, kWidth, frames}}, {p + "gb", dt, {1, kWidth, frames}}},
         {{"x", p + "c1"}, {"axis", "ax1"}, {"num_splits", "two"}});
    w.op("sigmoid", {{p + "gs", dt, {1, kWidth, frames}}}, {{"x", p + "gb"}});
    w.op("mul", {{p + "glu", dt, {1, kWidth, frames}}}, {{"x", p + "ga"}, {"y", p + "gs"}});
    // Same padding keeps the frame count at kernel 9.
    w.op("conv", {{p + "c2", dt, {1, kWidth, frames}}},
         {{"x", p + "glu"},
          {"weight", weight(p + "dw", {kWidth, 1, kKernel})},
          {"pad_type", "same"},
          {"groups", "groups"}});
    // Random means and unit variances; no scale or shift is given.
    w.op(
        "batch_norm", {{p + "c3", dt, {1, kWidth, frames}}},
        {{"x", p + "c2"},
         {"mean", weight(p + "bn_m", {kWidth})},
         {"variance", w.constant(p + "bn_v", "fp32", {kWidth}, std::vector<float>(kWidth, 1.0f))}});
    w.op("silu", {{p + "c4", dt, {1, kWidth, frames}}}, {{"x", p + "c3"}});
    w.op("conv", {{p + "c5", dt, {1, kWidth, frames}}},
         {{"x", p + "c4"},
          {"weight", weight(p + "pw2", {kWidth, kWidth, 1})},
          {"pad_type", "valid"}});
    w.op("transpose", {{p + "c_out", dt, {1, frames, kWidth}}},
         {{"x", p + "c5"}, {"perm", "perm_ct"}});
    w.op("add", {{p + "r3", dt, {1, frames, kWidth}}}, {{"x", p + "r2"}, {"y", p + "c_out"}});
    // Second half-step feed-forward, then a final normalisation that becomes the next layer's
    // input.
    const std::string r4 = feedForward(p + "r3", "ff2");
    ln(r4, p + "out", {1, frames, kWidth});
    x = p + "out";
  }
  // Only the last layer's normalised output is a network output.
  w.output(x);
  w.write(folder);
}

int run(int repeats) {
  std::printf(
      "%lld-layer encoder: width %lld, %lld heads, feed-forward %lld, kernel %lld, "
      "fp16 weights; a shared machine, so compare ratios\n",
      static_cast<long long>(kLayers), static_cast<long long>(kWidth),
      static_cast<long long>(kHeads), static_cast<long long>(kFeedForward),
      static_cast<long long>(kKernel));
  // Four networks, two chunk sizes by two attention forms, each written to its own temporary
  // folder.
  for (std::int64_t frames : {std::int64_t{14}, std::int64_t{390}}) {
    for (const Form form : {Form::plain, Form::converter}) {
      TestFolder folder;
      const std::string path = folder.file("encoder.mlmodelc");
      writeEncoder(path, frames, form);
      // Counted shapes drive the GFLOP/s figures and oneDNN's reference products, so they must
      // match what writeEncoder wrote.
      const auto shapes = productShapes(frames, form);
      std::printf("\n%lld frames, cache %lld, %s attention: %.2f GFLOP of products per chunk\n",
                  static_cast<long long>(frames), static_cast<long long>(kCache),
                  form == Form::plain ? "plain" : "converter-form",
                  bench::productFlops(shapes) / 1e9);
      std::mt19937 engine(3);
      // Inputs use their own seed, 3, uniform within ±1.
      NamedArrays inputs{
          {"x",
           MultiArray::fromFloats({1, frames, kWidth}, randomWeights(frames * kWidth, engine, 1))},
          {"cache", MultiArray::fromFloats({kLayers, 1, kCache, kWidth},
                                           randomWeights(kLayers * kCache * kWidth, engine, 1))}};
      if (form == Form::converter) {
        MultiArray length({1}, ElementType::Int32);
        // 376 − 40 = 336 valid cache frames, so converter form masks the last 40.
        length.assignInts(std::vector<std::int32_t>{static_cast<std::int32_t>(kCache - 40)});
        inputs["cache_length"] = length;
      }
      bench::printSpeedTable(path, inputs, shapes, repeats);
      // Back-to-back runs only for the 14-frame chunk, in both forms.
      if (frames == 14) {
        bench::printBackToBack(path, inputs, repeats);
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace modelruntime

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument and max raises it to 1; without an argument, 5
  // repeats.
  return modelruntime::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
