// Speed of the streaming Sortformer diarizer on a network of the real model's size and shape,
// with random fp16 weights: a striding convolutional pre-encoder (8× subsampling, 256 channels)
// to 512-wide chunk embeddings, a 17-layer FastConformer encoder (width 512, 8 heads,
// feed-forward 2048, depthwise kernel 9) over the speaker cache, FIFO and chunk frames (390 at
// balancedV2_1), a projection to 192, 18 transformer layers (8 heads, feed-forward 768) and a
// 4-way sigmoid head. The diarizer is fed audio 0.48 s (one chunk core) at a time, as a live
// session feeds it, and every chunk runs the whole network.
//
// The network is written twice: with one scaled_dot_product_attention per layer (plain), and with
// attention as converters write it (masks of the valid lengths, relative positions with their own
// products and shift in the conformer, an added key mask in the transformer).
//
// Prints, per thread count (1, 2, 4 and all) and form: time per chunk, real-time factor (time per
// chunk ÷ 0.48 s), achieved GFLOP/s (of the form's own products) and its ratio to the OpenBLAS
// sgemm peak measured right after it.
// On a shared machine, compare the ratios rather than the absolute times.
//
// usage: SortformerBench [chunks per thread count] [cpuOnly|all] [thread counts, e.g. 4,8]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModelRuntime/Testing/ConverterAttention.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerDiarizer.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerTestNetwork.h"

namespace voxtrel::testing {
namespace {

using modelruntime::ModelFolderWriter;

// networkFlops counts with these same constants, so the printed GFLOP figures follow any change to
// the network written here.
constexpr std::int64_t kEncoderLayers = 17, kEncoderWidth = 512, kEncoderFeedForward = 2048;
constexpr std::int64_t kKernel = 9, kHeads = 8, kChannels = 256;
constexpr std::int64_t kTransformerLayers = 18, kTransformerWidth = 192,
                       kTransformerFeedForward = 768;

// How attention is written: one scaled_dot_product_attention per layer, or as converters write
// it (masks of the valid lengths; relative positions in the conformer).
enum class Form { plain, converter };

const char* formName(Form form) {
  return form == Form::plain ? "plain" : "converter";
}

// Writes the layers of the network one operation at a time, naming every variable uniquely.
class NetworkWriter {
 public:
  // Every name the writer makes starts with `prefix`; `masks` are needed by the converter form.
  NetworkWriter(ModelFolderWriter& w, std::int64_t frames, std::string prefix,
                Form form = Form::plain, modelruntime::SequenceMasks masks = {})
      : w_(w), frames_(frames), prefix_(std::move(prefix)), form_(form), masks_(std::move(masks)) {
    // Constants shared by all layers are written once per writer; the prefix keeps the
    // pre-encoder's names apart from the encoder's in the same folder.
    lastAxis_ = intConstant(w, fresh("last_axis"), {-1});
    headsPerm_ = intConstant(w, fresh("heads_perm"), {0, 2, 1, 3});
    channelsPerm_ = intConstant(w, fresh("channels_perm"), {0, 2, 1});
    half_ = w.constant(fresh("half"), "fp32", {}, {0.5f});
  }

  // The running counter makes each name unique within one writer, and the prefix makes it unique
  // across writers.
  std::string fresh(const std::string& tag) {
    return prefix_ + tag + "_" + std::to_string(count_++);
  }
  const std::string& headsPerm() const { return headsPerm_; }

  // Values are uniform in [−scale, scale] from the writer's engine with its fixed seed, so every
  // run writes the same weights. They are stored as fp16.
  std::string weight(std::vector<std::int64_t> shape, float scale) {
    std::int64_t n = 1;
    for (auto d : shape)
      n *= d;
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values)
      v = d(engine_);
    return w_.constant(fresh("w"), "fp16", shape, values);
  }

  // Declares one output of the given shape and type, fp32 unless stated, and returns its fresh
  // name.
  std::string op(const std::string& type, std::vector<std::int64_t> shape,
                 const std::vector<ModelFolderWriter::Arg>& args,
                 const std::string& dtype = "fp32") {
    const auto out = fresh(type);
    w_.op(type, {{out, dtype, std::move(shape)}}, args);
    return out;
  }

  // Scaling by 1 / √in keeps outputs near the inputs' size; for in = 512, for example, the bound
  // is about 0.044. The bias stays small.
  std::string linear(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t rows) {
    return op("linear", {1, rows, out},
              {{"x", x},
               {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
               {"bias", weight({out}, 0.01f)}});
  }

  // Gamma is all ones and beta small and random. The output always has frames_ rows, so norm fits
  // only tensors of the writer's frame count.
  std::string norm(const std::string& x, std::int64_t width) {
    return op("layer_norm", {1, frames_, width},
              {{"x", x},
               {"axes", lastAxis_},
               {"gamma", w_.constant(fresh("g"), "fp16", {width},
                                     std::vector<float>(static_cast<std::size_t>(width), 1.0f))},
               {"beta", weight({width}, 0.01f)}});
  }

  std::string add(const std::string& x, const std::string& y, std::int64_t width) {
    return op("add", {1, frames_, width}, {{"x", x}, {"y", y}});
  }

  // halfStep multiplies by the 0.5 constant; the conformer uses it for both of its half-weight
  // feed-forward blocks.
  std::string feedForward(const std::string& x, std::int64_t width, std::int64_t hidden,
                          const char* activation, bool halfStep) {
    auto h = op(activation, {1, frames_, hidden}, {{"x", linear(x, width, hidden, frames_)}});
    auto y = linear(h, hidden, width, frames_);
    if (halfStep)
      y = op("mul", {1, frames_, width}, {{"x", y}, {"y", half_}});
    return y;
  }

  // In the converter form a layer counts as conformer when its width is the encoder width. It then
  // gets the masked form with relative positions, and the transformer gets the additive key mask.
  std::string selfAttention(const std::string& x, std::int64_t width) {
    if (form_ == Form::converter) {
      const bool conformer = width == kEncoderWidth;
      modelruntime::AttentionForm form{frames_, frames_, width, kHeads, "", "", conformer};
      (conformer ? form.masked : form.additive) = conformer ? masks_.masked : masks_.keyBias;
      const auto merged = modelruntime::writeConverterAttention(
          w_, fresh("att") + "_", form, linear(x, width, width, frames_),
          linear(x, width, width, frames_), linear(x, width, width, frames_),
          [&](const std::vector<std::int64_t>& shape) { return weight(shape, 0.1f); });
      return linear(merged, width, width, frames_);
    }
    // dh is 64 for the encoder and 24 for the transformer. The permutation {0, 2, 1, 3} is its own
    // inverse, so applying it again after attention restores frames-first order.
    const std::int64_t dh = width / kHeads;
    const auto split = intConstant(w_, fresh("heads_shape"), {1, frames_, kHeads, dh});
    const auto merged = intConstant(w_, fresh("model_shape"), {1, frames_, width});
    auto heads = [&](const std::string& projected) {
      auto r = op("reshape", {1, frames_, kHeads, dh}, {{"x", projected}, {"shape", split}});
      return op("transpose", {1, kHeads, frames_, dh}, {{"x", r}, {"perm", headsPerm_}});
    };
    const auto q = heads(linear(x, width, width, frames_));
    const auto k = heads(linear(x, width, width, frames_));
    const auto v = heads(linear(x, width, width, frames_));
    auto a = op("scaled_dot_product_attention", {1, kHeads, frames_, dh},
                {{"query", q}, {"key", k}, {"value", v}});
    a = op("transpose", {1, frames_, kHeads, dh}, {{"x", a}, {"perm", headsPerm_}});
    a = op("reshape", {1, frames_, width}, {{"x", a}, {"shape", merged}});
    return linear(a, width, width, frames_);
  }

  // Works channels-first between the two transposes. The pointwise conv doubles the channels for
  // the GLU, which multiplies one half by the sigmoid of the other. The depthwise conv uses groups
  // equal to the channel count and "same" padding to keep the frame count.
  std::string convolutionModule(const std::string& x) {
    const std::int64_t c = kEncoderWidth;
    auto t = op("transpose", {1, c, frames_}, {{"x", x}, {"perm", channelsPerm_}});
    auto pw = op("conv", {1, 2 * c, frames_},
                 {{"x", t}, {"weight", weight({2 * c, c, 1}, 0.04f)}, {"pad_type", valid()}});
    const auto halves = fresh("glu");
    w_.op("split",
          {{halves + "_a", "fp32", {1, c, frames_}}, {halves + "_b", "fp32", {1, c, frames_}}},
          {{"x", pw},
           {"axis", intScalar(w_, fresh("axis"), 1)},
           {"num_splits", intScalar(w_, fresh("n"), 2)}});
    auto gate = op("sigmoid", {1, c, frames_}, {{"x", halves + "_b"}});
    auto glu = op("mul", {1, c, frames_}, {{"x", halves + "_a"}, {"y", gate}});
    auto dw = op("conv", {1, c, frames_},
                 {{"x", glu},
                  {"weight", weight({c, 1, kKernel}, 0.3f)},
                  {"pad_type", same()},
                  {"groups", intScalar(w_, fresh("groups"), c)}});
    // The batch norm uses a small random mean and a variance of ones.
    auto bn =
        op("batch_norm", {1, c, frames_},
           {{"x", dw},
            {"mean", weight({c}, 0.01f)},
            {"variance", w_.constant(fresh("var"), "fp32", {c},
                                     std::vector<float>(static_cast<std::size_t>(c), 1.0f))}});
    auto act = op("silu", {1, c, frames_}, {{"x", bn}});
    auto out = op("conv", {1, c, frames_},
                  {{"x", act}, {"weight", weight({c, c, 1}, 0.04f)}, {"pad_type", valid()}});
    return op("transpose", {1, frames_, c}, {{"x", out}, {"perm", channelsPerm_}});
  }

  // Four residual blocks — half feed-forward, attention, convolution, half feed-forward — each fed
  // through a layer norm, with a last norm on the sum.
  std::string conformerLayer(const std::string& x) {
    const std::int64_t c = kEncoderWidth;
    auto r = add(x, feedForward(norm(x, c), c, kEncoderFeedForward, "silu", true), c);
    r = add(r, selfAttention(norm(r, c), c), c);
    r = add(r, convolutionModule(norm(r, c)), c);
    r = add(r, feedForward(norm(r, c), c, kEncoderFeedForward, "silu", true), c);
    return norm(r, c);
  }

  // Post-norm: the norm comes after each residual add, and the feed-forward uses relu without
  // halving.
  std::string transformerLayer(const std::string& x) {
    const std::int64_t c = kTransformerWidth;
    auto r = norm(add(x, selfAttention(x, c), c), c);
    return norm(add(r, feedForward(r, c, kTransformerFeedForward, "relu", false), c), c);
  }

  // Each call writes a new string constant under a fresh name.
  std::string valid() { return w_.constantString(fresh("valid"), "valid"); }
  std::string same() { return w_.constantString(fresh("same"), "same"); }

 private:
  ModelFolderWriter& w_;
  std::int64_t frames_;
  std::string prefix_;
  Form form_;
  modelruntime::SequenceMasks masks_;
  std::mt19937 engine_{7};
  int count_ = 0;
  std::string lastAxis_, headsPerm_, channelsPerm_, half_;
};

// Striding pre-encoder: a 3×3 convolution and two depthwise-separable ones, each halving time
// and frequency, then a projection of the flattened channels to the embedding width.
std::string preEncoder(ModelFolderWriter& w, const SortformerConfig& config) {
  // The pre-encoder writes no norms or adds, so this frame count never shapes its operations; the
  // convolutions carry their shapes in t and f.
  const std::int64_t frames = config.chunkMelFrames() / config.subsamplingFactor;
  NetworkWriter n(w, frames, "pre_");
  // t and f follow the feature map through the stages; the conv lambda updates them before it
  // declares each output shape.
  std::int64_t t = config.chunkMelFrames(), f = config.melFeatures;
  auto x = n.op("expand_dims", {1, 1, t, f},
                {{"x", "chunk"}, {"axes", intConstant(w, "image_axis", {1})}});
  const auto strides = intConstant(w, "stride2", {2, 2});
  auto conv = [&](const std::string& in, std::int64_t inChannels, std::int64_t groups,
                  std::int64_t kernel, bool halve) {
    if (halve) {
      // Ceiling halving, the size a stride of 2 gives under "same" padding; for example, 41
      // becomes 21.
      t = (t + 1) / 2;
      f = (f + 1) / 2;
    }
    // With groups equal to the input channels the weight's second dimension is 1, which makes the
    // conv depthwise; the first conv has a single input channel.
    std::vector<ModelFolderWriter::Arg> args{
        {"x", in},
        {"weight", n.weight({kChannels, inChannels / groups, kernel, kernel}, 0.1f)},
        {"pad_type", n.same()},
        {"groups", intScalar(w, n.fresh("groups"), groups)}};
    if (halve)
      args.push_back({"strides", strides});
    return n.op("conv", {1, kChannels, t, f}, args);
  };
  // Three halving stages give the 8× subsampling in time.
  const auto first = conv(x, 1, 1, 3, true);
  x = n.op("relu", {1, kChannels, t, f}, {{"x", first}});
  for (int stage = 0; stage < 2; ++stage) {
    auto depthwise = conv(x, kChannels, kChannels, 3, true);
    const auto pointwise = conv(depthwise, kChannels, 1, 1, false);
    x = n.op("relu", {1, kChannels, t, f}, {{"x", pointwise}});
  }
  // Reuses the heads permutation to swap channels and time, {1, C, t, f} → {1, t, C, f}, so that
  // each frame flattens its C·f values.
  x = n.op("transpose", {1, t, kChannels, f}, {{"x", x}, {"perm", n.headsPerm()}});
  x = n.op("reshape", {1, t, kChannels * f},
           {{"x", x}, {"shape", intConstant(w, "flat_shape", {1, t, kChannels * f})}});
  return n.linear(x, kChannels * f, config.preEncoderDims, t);
}

std::string speakerHead(ModelFolderWriter& w, const SortformerConfig& config,
                        const std::string& frames, std::int64_t total, Form form) {
  // Only the converter form writes masks, one for each of the speaker cache, the FIFO and the
  // chunk. The chunk's frames are whatever total leaves after the cache and FIFO.
  const auto masks = form == Form::plain ? modelruntime::SequenceMasks{}
                                         : modelruntime::writeSequenceMasks(
                                               w, "mask_",
                                               {{config.spkcacheLen, "spkcache_lengths"},
                                                {config.fifoLen, "fifo_lengths"},
                                                {total - config.spkcacheLen - config.fifoLen,
                                                 "chunk_lengths", config.subsamplingFactor}});
  // One writer serves both stacks; selfAttention tells conformer from transformer layers by their
  // width.
  NetworkWriter n(w, total, "enc_", form, masks);
  std::string x = frames;
  for (std::int64_t l = 0; l < kEncoderLayers; ++l)
    x = n.conformerLayer(x);
  x = n.linear(x, kEncoderWidth, kTransformerWidth, total);
  for (std::int64_t l = 0; l < kTransformerLayers; ++l)
    x = n.transformerLayer(x);
  x = n.op("relu", {1, total, kTransformerWidth},
           {{"x", n.linear(x, kTransformerWidth, kTransformerWidth, total)}});
  // One sigmoid probability per frame for each of the 4 speaker outputs.
  return n.op("sigmoid", {1, total, 4}, {{"x", n.linear(x, kTransformerWidth, 4, total)}});
}

// Two floating-point operations for each multiply-add.
double matmulFlops(double rows, double in, double out) {
  return 2.0 * rows * in * out;
}

// Counts four projections of width × width (query, key, value, output) plus the attention's own
// products; relative positions count only in the converter form.
double attentionFlops(std::int64_t frames, std::int64_t width, bool relative) {
  return 4 * matmulFlops(frames, width, width) +
         modelruntime::converterAttentionFlops({frames, frames, width, kHeads, "", "", relative});
}

double networkFlops(const SortformerConfig& config, Form form) {
  const double chunk = config.chunkMelFrames() / config.subsamplingFactor;
  const std::int64_t total =
      config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / config.subsamplingFactor;
  // Pre-encoder: outputs of each convolution stage times its multiply-adds per output.
  const double t1 = config.chunkMelFrames() / 2.0, f1 = config.melFeatures / 2.0;
  // The first conv costs 9 multiply-adds per output. Each depthwise-separable stage costs 9 for
  // the depthwise and kChannels for the pointwise, at a half and then a quarter of t1 and f1.
  // Exact halves are used here where the writer rounds up.
  const double pre = 2.0 * t1 * f1 * kChannels * 9 +
                     2.0 * (t1 / 2 * f1 / 2) * kChannels * (9 + kChannels) +
                     2.0 * (t1 / 4 * f1 / 4) * kChannels * (9 + kChannels) +
                     matmulFlops(chunk, kChannels * f1 / 4, config.preEncoderDims);
  const double c = kEncoderWidth;
  // Per layer: two feed-forward blocks of two products each, attention, the c → 2c pointwise, the
  // depthwise kernel and the c → c pointwise. Norms and activations are left out.
  const double conformer = 2 * 2 * matmulFlops(total, c, kEncoderFeedForward) +
                           attentionFlops(total, kEncoderWidth, form == Form::converter) +
                           matmulFlops(total, c, 2 * c) + 2.0 * total * c * kKernel +
                           matmulFlops(total, c, c);
  const double d = kTransformerWidth;
  const double transformer = attentionFlops(total, kTransformerWidth, false) +
                             2 * matmulFlops(total, d, kTransformerFeedForward);
  // Adds the 512 → 192 projection and the 192 → 192 and 192 → 4 products of the head.
  return pre + kEncoderLayers * conformer + matmulFlops(total, c, d) +
         kTransformerLayers * transformer + matmulFlops(total, d, d) + matmulFlops(total, d, 4);
}

// The best of a few OpenBLAS sgemm runs on square matrices, in GFLOP/s.
double sgemmGflops(int threads) {
  // The thread count set here stays in effect for OpenBLAS after the call.
  openblas_set_num_threads(threads);
  constexpr int n = 1536;
  std::vector<float> a(static_cast<std::size_t>(n) * n), b(a.size()), c(a.size());
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = d(engine);
    b[i] = d(engine);
  }
  // The best of four runs is kept, so the first run's start-up costs do not lower the peak.
  double fastest = 1e300;
  for (int run = 0; run < 4; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // B is read transposed, which leaves the 2n³ count unchanged.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    fastest = std::min(
        fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return matmulFlops(n, n, n) / fastest / 1e9;
}

// Gaussian noise with σ 0.1, its amplitude slowly swinging between 0.2 and 1.0 times over a period
// of about 15 700 samples. The fixed seed gives the same audio on every run.
std::vector<float> speechLikeAudio(std::size_t count) {
  std::mt19937 engine(9);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = d(engine) * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.0004f));
  return samples;
}

int run(int chunks, ComputeUnits units, std::vector<int> threadCounts) {
  const auto config = SortformerConfig::balancedV2_1();
  const std::int64_t total =
      config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / config.subsamplingFactor;
  modelruntime::TestFolder folder;
  // Each form lives in its own subfolder under the same model name.
  auto pathOf = [&](Form form) {
    return folder.path() / formName(form) / "SortformerNvidiaLow_v2.1.mlmodelc";
  };
  std::printf("writing the networks (random fp16 weights)...\n");
  for (const Form form : {Form::plain, Form::converter}) {
    SortformerNetworkBody body;
    body.embeddings = [&](ModelFolderWriter& w) { return preEncoder(w, config); };
    body.probabilities = [&](ModelFolderWriter& w, const std::string& frames) {
      return speakerHead(w, config, frames, total, form);
    };
    writeSortformerShapedNetwork(pathOf(form), SortformerTestNetworkOptions::matching(config),
                                 body);
  }
  // Seconds of audio per chunk core, the 0.48 s that the real-time factor divides by.
  const double coreSeconds = config.chunkLen * config.frameDurationSeconds();
  std::printf(
      "balancedV2_1: %lld frames per call, %.1f GFLOP per chunk (%.1f with converter-form "
      "attention), %.2f s of audio per chunk; compute units %s\n",
      static_cast<long long>(total), networkFlops(config, Form::plain) / 1e9,
      networkFlops(config, Form::converter) / 1e9, coreSeconds,
      units == ComputeUnits::cpuOnly ? "cpuOnly" : "all");
  std::printf("(shared machine: compare ratios, not absolute times)\n");

  const auto coreSamples = static_cast<std::size_t>(coreSeconds * config.sampleRate);
  // The first chunk (no left context) needs 104 mel frames and runs before the timing starts,
  // so that one-time costs stay out of it; every later piece of one core runs one chunk.
  const auto firstSamples = static_cast<std::size_t>(
      config.melWindow / 2 +
      (config.chunkMelFrames() - config.chunkLeftContext * config.subsamplingFactor - 1) *
          config.melStride);
  // Long enough for the untimed first chunk followed by `chunks` cores.
  const auto audio = speechLikeAudio(firstSamples + coreSamples * static_cast<std::size_t>(chunks));
  std::printf("%10s %8s %13s %8s %9s %14s %10s\n", "attention", "threads", "ms per chunk", "RTF",
              "GFLOP/s", "sgemm GFLOP/s", "of sgemm");
  for (int threads : threadCounts) {
    for (const Form form : {Form::plain, Form::converter}) {
      // Each thread count and form gets a freshly loaded model and a new diarizer, so no state
      // carries from one timing to the next.
      auto configuration = modelConfiguration(units);
      configuration.threadCount = threads;
      auto model = std::shared_ptr<modelruntime::Model>(
          modelruntime::Model::load(pathOf(form).string(), configuration));
      SortformerDiarizer diarizer(config);
      diarizer.initialize(SortformerModels(config, model, 0.0));
      if (!diarizer.process(std::span<const float>(audio).first(firstSamples), std::nullopt))
        std::printf("the first chunk did not run before the timing\n");
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < chunks; ++k) {
        // Each call gets exactly one core of new audio.
        diarizer.process(
            std::span<const float>(audio).subspan(firstSamples + coreSamples * k, coreSamples),
            std::nullopt);
      }
      const double perChunk =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / chunks;
      // chunks + 1 counts the untimed first chunk as well. A mismatch is only printed; it does not
      // stop the run.
      if (diarizer.numFramesProcessed() != config.chunkLen * (chunks + 1))
        std::printf("unexpected chunk count: %lld frames\n",
                    static_cast<long long>(diarizer.numFramesProcessed()));
      const double achieved = networkFlops(config, form) / perChunk / 1e9;
      // Measured right after each form at the same thread count, so the ratio compares the two
      // under similar machine load.
      const double peak = sgemmGflops(threads);
      // RTF is the time per chunk over the audio it covers; below 1 is faster than real time.
      std::printf("%10s %8d %13.1f %8.2f %9.1f %14.1f %10.2f\n", formName(form), threads,
                  perChunk * 1e3, perChunk / coreSeconds, achieved, peak, achieved / peak);
    }
  }
  return 0;
}

}  // namespace
}  // namespace voxtrel::testing

int main(int argc, char** argv) {
  // A missing or non-numeric count, which atoi turns into 0, is raised to 1; with no arguments, 6
  // chunks run.
  const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  // Only the exact text "cpuOnly" selects the CPU; any other second argument means all compute
  // units.
  const bool cpuOnly = argc > 2 && std::strcmp(argv[2], "cpuOnly") == 0;
  std::vector<int> threadCounts;
  if (argc > 3) {
    std::stringstream list(argv[3]);
    // Splits the third argument on commas and raises each entry to at least 1.
    for (std::string item; std::getline(list, item, ',');) {
      threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
    }
  } else {
    // hardware_concurrency may return 0, hence the floor of 1. The full count is added only above
    // 4, so that it never repeats 1, 2 or 4.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threadCounts = {1, 2, 4};
    if (all > 4)
      threadCounts.push_back(all);
  }
  return voxtrel::testing::run(
      chunks, cpuOnly ? voxtrel::ComputeUnits::cpuOnly : voxtrel::ComputeUnits::all,
      std::move(threadCounts));
}
