/*
 * Writes a diarizer repository whose four models have realistic layer stacks and sizes but
 * fixed-seed random fp16 weights, plus a PLDA file, so tests can run real shapes and cost rather
 * than predictable values. Builder owns one ModelFolderWriter per model and hands out unique value
 * names and constants; each writer chains ops by those names from the inputs to the named output.
 * The realShape…Flops functions recompute multiply-add counts from the same constants, and kStages
 * is shared by the embedding writer and its count.
 */
#include "VoxtrelAudio/Diarizer/Offline/Testing/RealShapeNetworks.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"
#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel::testing {
namespace {

using modelruntime::ModelFolderWriter;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kSamples = 160000;
constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kHidden = 128;
constexpr std::int64_t kFbankFrames = 998;
constexpr std::int64_t kBands = 80;
constexpr std::int64_t kBins = 257;
constexpr std::int64_t kPooledFrames = 125;

// Names every value, makes random fp16 weights and integer constants.
class Builder {
 public:
  // The seed fixes the random sequence, so each model (seeds 11–14) gets the same weights on every
  // run.
  explicit Builder(unsigned seed) : random_(seed) {}

  // A single counter across all prefixes keeps every name in one writer unique, e.g. w_0, c_1,
  // conv_2.
  std::string name(const std::string& prefix) { return prefix + "_" + std::to_string(next_++); }

  // Weights are drawn uniformly from [−scale, scale] and stored as fp16. The count is the product
  // of the shape, so an empty shape gives one scalar.
  std::string weights(const Shape& shape, float scale) {
    std::int64_t count = 1;
    for (const auto d : shape) {
      count *= d;
    }
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) {
      v = uniform(random_);
    }
    return w.constant(name("w"), "fp16", shape, values);
  }
  std::string values(const Shape& shape, float value) {
    std::int64_t count = 1;
    for (const auto d : shape) {
      count *= d;
    }
    return w.constant(name("c"), "fp32", shape,
                      std::vector<float>(static_cast<std::size_t>(count), value));
  }
  std::string ints(const std::vector<std::int64_t>& v) {
    return w.constantInts(name("i"), "int32", {static_cast<std::int64_t>(v.size())}, v);
  }
  std::string scalarInt(std::int64_t v) { return w.constantInts(name("i"), "int32", {}, {v}); }
  std::string flag(bool v) { return w.constantInts(name("b"), "bool", {}, {v ? 1 : 0}); }
  std::string text(const std::string& v) { return w.constantString(name("s"), v); }

  std::string op(const std::string& type, const Shape& shape,
                 const std::vector<ModelFolderWriter::Arg>& args) {
    // Each op gets one fp32 output named after its type; the lstm, which has three outputs, calls
    // w.op directly.
    const std::string out = name(type);
    w.op(type, {{out, "fp32", shape}}, args);
    return out;
  }

  ModelFolderWriter w;

 private:
  std::mt19937 random_;
  int next_ = 0;
};

// Scales random weights by 1/√inputs, e.g. 1/√(80 × 5) = 0.05 for the second stage's convolution.
float fanIn(std::int64_t inputs) {
  return 1.0f / std::sqrt(static_cast<float>(inputs));
}

// One SincNet-like stage: convolution, max pooling by 3, instance norm, leaky ReLU.
std::string sincStage(Builder& b, const std::string& x, std::int64_t in, std::int64_t out,
                      std::int64_t kernel, std::int64_t stride, std::int64_t length, bool magnitude,
                      std::int64_t& outLength) {
  // Valid convolution and pooling shrink the length: 160000 samples give (160000 − 251)/10 + 1 =
  // 15975 after the first conv and (15975 − 3)/3 + 1 = 5325 after pooling. The three stages end at
  // 589, matching kFrames.
  const std::int64_t convLength = (length - kernel) / stride + 1;
  std::string y = b.op("conv", {-1, out, convLength},
                       {{"x", x},
                        {"weight", b.weights({out, in, kernel}, fanIn(in * kernel))},
                        {"strides", b.ints({stride})},
                        {"pad_type", b.text("valid")}});
  // Only the first stage takes the absolute value of its convolution output.
  if (magnitude) {
    y = b.op("abs", {-1, out, convLength}, {{"x", y}});
  }
  outLength = (convLength - 3) / 3 + 1;
  y = b.op("max_pool", {-1, out, outLength},
           {{"x", y},
            {"kernel_sizes", b.ints({3})},
            {"strides", b.ints({3})},
            {"pad_type", b.text("valid")}});
  y = b.op("instance_norm", {-1, out, outLength},
           {{"x", y}, {"gamma", b.values({out}, 1.0f)}, {"beta", b.values({out}, 0.0f)}});
  return b.op("leaky_relu", {-1, out, outLength}, {{"x", y}, {"alpha", b.values({}, 0.01f)}});
}

void writeSegmentation(const std::filesystem::path& folder) {
  Builder b(11);
  b.w.input("audio", "fp32", {-1, 1, kSamples});
  b.w.shapeRange("audio", {{1, 32}, {1, 1}, {kSamples, kSamples}});
  std::string x =
      b.op("instance_norm", {-1, 1, kSamples},
           {{"x", "audio"}, {"gamma", b.values({1}, 1.0f)}, {"beta", b.values({1}, 0.0f)}});
  std::int64_t length = 0;
  x = sincStage(b, x, 1, 80, 251, 10, kSamples, true, length);
  x = sincStage(b, x, 80, 60, 5, 1, length, false, length);
  x = sincStage(b, x, 60, 60, 5, 1, length, false, length);
  // Turns [batch, 60, 589] into [589, batch, 60], the time-major layout given to the lstm op.
  x = b.op("transpose", {length, -1, 60}, {{"x", x}, {"perm", b.ints({2, 0, 1})}});
  // Zero initial states of the batch's size.
  const std::string first =
      b.op("slice_by_index", {-1, 60},
           {{"x", x},
            {"begin", b.ints({0, 0, 0})},
            {"end", b.ints({1, 0, 0})},
            {"end_mask", b.w.constantInts(b.name("m"), "bool", {3}, {0, 1, 1})},
            {"squeeze_mask", b.w.constantInts(b.name("m"), "bool", {3}, {1, 0, 0})}});
  // The slice keeps time step 0 and squeezes that axis away, giving [batch, 60]. Multiplying it by
  // a zero [60, 256] matrix yields zeros shaped [batch, 256] for whatever batch size arrives.
  const std::string zeros =
      b.op("matmul", {-1, 2 * kHidden}, {{"x", first}, {"y", b.values({60, 2 * kHidden}, 0.0f)}});
  std::int64_t width = 60;
  // Four bidirectional layers: the first reads 60 features, and the rest read the 256 concatenated
  // forward and backward outputs.
  for (int layer = 0; layer < 4; ++layer) {
    const float scale = fanIn(kHidden);
    const std::string out = b.name("lstm");
    // The lstm declares three outputs, the sequence and the final h and c states, so it is added
    // through w rather than Builder::op.
    b.w.op("lstm",
           {{out, "fp32", {length, -1, 2 * kHidden}},
            {out + "_h", "fp32", {-1, 2 * kHidden}},
            {out + "_c", "fp32", {-1, 2 * kHidden}}},
           {{"x", x},
            {"initial_h", zeros},
            {"initial_c", zeros},
            {"weight_ih", b.weights({4 * kHidden, width}, scale)},
            {"weight_hh", b.weights({4 * kHidden, kHidden}, scale)},
            {"bias", b.weights({4 * kHidden}, scale)},
            {"weight_ih_back", b.weights({4 * kHidden, width}, scale)},
            {"weight_hh_back", b.weights({4 * kHidden, kHidden}, scale)},
            {"bias_back", b.weights({4 * kHidden}, scale)},
            {"direction", b.text("bidirectional")},
            {"output_sequence", b.flag(true)}});
    x = out;
    width = 2 * kHidden;
  }
  // Returns to batch-major [batch, 589, 256] for the linear layers.
  x = b.op("transpose", {-1, length, width}, {{"x", x}, {"perm", b.ints({1, 0, 2})}});
  for (int layer = 0; layer < 2; ++layer) {
    x = b.op("linear", {-1, length, kHidden},
             {{"x", x},
              {"weight", b.weights({kHidden, width}, fanIn(width))},
              {"bias", b.weights({kHidden}, 0.1f)}});
    x = b.op("leaky_relu", {-1, length, kHidden}, {{"x", x}, {"alpha", b.values({}, 0.01f)}});
    width = kHidden;
  }
  // Seven outputs per frame, then softmax and log, so segments holds log-probabilities whose
  // exponentials sum to 1 in each frame.
  x = b.op(
      "linear", {-1, length, 7},
      {{"x", x}, {"weight", b.weights({7, width}, fanIn(width))}, {"bias", b.weights({7}, 0.1f)}});
  x = b.op("softmax", {-1, length, 7}, {{"x", x}, {"axis", b.scalarInt(-1)}});
  b.w.op("log", {{"segments", "fp32", {-1, length, 7}}}, {{"x", x}});
  b.w.output("segments");
  b.w.writeCompiled(folder.string());
}

void writeFbank(const std::filesystem::path& folder) {
  Builder b(12);
  b.w.input("audio", "fp32", {1, 1, kSamples});
  // Row k holds a Hann-windowed cosine at bin k of a 512-point DFT, and row 257 + k holds the
  // matching sine; 257 = 512/2 + 1 bins over 400-sample frames.
  std::vector<float> kernels(static_cast<std::size_t>(2 * kBins * 400));
  for (std::int64_t k = 0; k < kBins; ++k) {
    for (std::int64_t n = 0; n < 400; ++n) {
      const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 399.0);
      const double phase = 2.0 * M_PI * k * n / 512.0;
      kernels[static_cast<std::size_t>(k * 400 + n)] = static_cast<float>(window * std::cos(phase));
      kernels[static_cast<std::size_t>((kBins + k) * 400 + n)] =
          static_cast<float>(window * std::sin(phase));
    }
  }
  const std::string dft = b.w.constant("dft", "fp16", {2 * kBins, 1, 400}, kernels);
  // Stride 160 with valid padding gives (160000 − 400)/160 + 1 = 998 frames, matching
  // kFbankFrames.
  std::string x = b.op(
      "conv", {1, 2 * kBins, kFbankFrames},
      {{"x", "audio"}, {"weight", dft}, {"strides", b.ints({160})}, {"pad_type", b.text("valid")}});
  x = b.op("square", {1, 2 * kBins, kFbankFrames}, {{"x", x}});
  // Splitting the 514 channels into [2, 257] and summing axis 1 adds cosine² and sine², giving the
  // power of each bin.
  x = b.op("reshape", {1, 2, kBins, kFbankFrames},
           {{"x", x}, {"shape", b.ints({1, 2, kBins, kFbankFrames})}});
  x = b.op("reduce_sum", {1, kBins, kFbankFrames},
           {{"x", x}, {"axes", b.ints({1})}, {"keep_dims", b.flag(false)}});
  x = b.op("transpose", {1, kFbankFrames, kBins}, {{"x", x}, {"perm", b.ints({0, 2, 1})}});
  // A random 80 × 257 projection without bias maps bins to bands; abs and the 1e-6 offset keep the
  // log argument positive.
  x = b.op("linear", {1, kFbankFrames, kBands},
           {{"x", x}, {"weight", b.weights({kBands, kBins}, 0.05f)}});
  x = b.op("abs", {1, kFbankFrames, kBands}, {{"x", x}});
  x = b.op("add", {1, kFbankFrames, kBands}, {{"x", x}, {"y", b.values({}, 1e-6f)}});
  b.w.op("log", {{"fbank_features", "fp32", {1, kFbankFrames, kBands}}}, {{"x", x}});
  b.w.output("fbank_features");
  b.w.writeCompiled(folder.string());
}

struct Stage {
  std::int64_t channels;
  int blocks;
  std::int64_t stride;
};
// Output channels, residual block count and first-block stride for each stage.
constexpr Stage kStages[] = {{32, 3, 1}, {64, 4, 2}, {128, 6, 2}, {256, 3, 2}};

// Output size of a same-padded convolution, e.g. strided(998, 2) = 499 and strided(80, 2) = 40.
std::int64_t strided(std::int64_t size, std::int64_t stride) {
  return (size - 1) / stride + 1;
}

std::string conv2d(Builder& b, const std::string& x, std::int64_t in, std::int64_t out,
                   std::int64_t kernel, std::int64_t stride, std::int64_t h, std::int64_t w) {
  // kernel/2 padding on each side (1 for 3×3, 0 for 1×1) makes the output size equal strided(h,
  // stride).
  const std::int64_t pad = kernel / 2;
  return b.op("conv", {1, out, strided(h, stride), strided(w, stride)},
              {{"x", x},
               {"weight", b.weights({out, in, kernel, kernel}, fanIn(in * kernel * kernel))},
               {"bias", b.weights({out}, 0.01f)},
               {"strides", b.ints({stride, stride})},
               {"pad_type", b.text("custom")},
               {"pad", b.ints({pad, pad, pad, pad})}});
}

void writeEmbedding(const std::filesystem::path& folder) {
  Builder b(13);
  b.w.input("fbank_features", "fp32", {1, kFbankFrames, kBands});
  b.w.input("weights", "fp32", {1, kFrames});
  std::string x =
      b.op("reduce_mean", {1, 1, kBands},
           {{"x", "fbank_features"}, {"axes", b.ints({1})}, {"keep_dims", b.flag(true)}});
  // Subtracting the mean over frames centres each band before the 2-D convolutions treat bands ×
  // frames as an image.
  x = b.op("sub", {1, kFbankFrames, kBands}, {{"x", "fbank_features"}, {"y", x}});
  x = b.op("transpose", {1, kBands, kFbankFrames}, {{"x", x}, {"perm", b.ints({0, 2, 1})}});
  x = b.op("expand_dims", {1, 1, kBands, kFbankFrames}, {{"x", x}, {"axes", b.ints({1})}});
  std::int64_t h = kBands;
  std::int64_t w = kFbankFrames;
  std::int64_t channels = 32;
  x = b.op("relu", {1, channels, h, w}, {{"x", conv2d(b, x, 1, channels, 3, 1, h, w)}});
  for (const Stage& stage : kStages) {
    for (int block = 0; block < stage.blocks; ++block) {
      // Only a stage's first block strides; the 80 × 998 map shrinks to 40 × 499, 20 × 250 and 10
      // × 125 over the last three stages.
      const std::int64_t stride = block == 0 ? stage.stride : 1;
      const std::int64_t oh = strided(h, stride);
      const std::int64_t ow = strided(w, stride);
      std::string y = conv2d(b, x, channels, stage.channels, 3, stride, h, w);
      y = b.op("relu", {1, stage.channels, oh, ow}, {{"x", y}});
      y = conv2d(b, y, stage.channels, stage.channels, 3, 1, oh, ow);
      // A 1×1 projection shortcut is built when the stride or channel count changes, so the add
      // sees equal shapes; otherwise the block input is added unchanged.
      const std::string shortcut = stride != 1 || channels != stage.channels
                                       ? conv2d(b, x, channels, stage.channels, 1, stride, h, w)
                                       : x;
      y = b.op("add", {1, stage.channels, oh, ow}, {{"x", y}, {"y", shortcut}});
      x = b.op("relu", {1, stage.channels, oh, ow}, {{"x", y}});
      channels = stage.channels;
      h = oh;
      w = ow;
    }
  }
  const std::int64_t features = channels * h;  // 256 × 10
  // Flattening channels and height gives 2560 features over w = 125 pooled frames.
  x = b.op("reshape", {1, features, w}, {{"x", x}, {"shape", b.ints({1, features, w})}});
  // Mask frames to pooled frames by linear interpolation.
  std::vector<float> interpolation(static_cast<std::size_t>(kFrames * w), 0.0f);
  for (std::int64_t t = 0; t < w; ++t) {
    // Aligns frame centres: pooled frame t = 0 gives p = 0.5 × 589/125 − 0.5 = 1.856, so mask
    // frames 1 and 2 weigh 0.144 and 0.856. The clamp keeps p within 0…588.
    const double p = std::clamp((t + 0.5) * kFrames / static_cast<double>(w) - 0.5, 0.0,
                                static_cast<double>(kFrames - 1));
    const auto lo = static_cast<std::int64_t>(p);
    // If p reaches 588, hi equals lo and both weights land on one entry, which is why the writes
    // below use +=.
    const auto hi = std::min(lo + 1, kFrames - 1);
    interpolation[static_cast<std::size_t>(lo * w + t)] += static_cast<float>(1.0 - (p - lo));
    interpolation[static_cast<std::size_t>(hi * w + t)] += static_cast<float>(p - lo);
  }
  std::string mask =
      b.op("matmul", {1, w},
           {{"x", "weights"},
            {"y", b.w.constant("interpolation", "fp16", {kFrames, w}, interpolation)}});
  const std::string total = b.op(
      "reduce_sum", {1, 1}, {{"x", mask}, {"axes", b.ints({-1})}, {"keep_dims", b.flag(true)}});
  const std::string safeTotal = b.op("maximum", {1, 1}, {{"x", total}, {"y", b.values({}, 1e-6f)}});
  mask = b.op("expand_dims", {1, 1, w}, {{"x", mask}, {"axes", b.ints({1})}});
  // Computes a weighted mean over pooled frames: the sum of value × mask divided by the floored
  // mask total, giving [1, 2560].
  const auto weightedMean = [&](const std::string& v) {
    std::string s = b.op("mul", {1, features, w}, {{"x", v}, {"y", mask}});
    s = b.op("reduce_sum", {1, features},
             {{"x", s}, {"axes", b.ints({-1})}, {"keep_dims", b.flag(false)}});
    return b.op("real_div", {1, features}, {{"x", s}, {"y", safeTotal}});
  };
  const std::string mean = weightedMean(x);
  const std::string centred =
      b.op("sub", {1, features, w},
           {{"x", x},
            {"y", b.op("expand_dims", {1, features, 1}, {{"x", mean}, {"axes", b.ints({-1})}})}});
  std::string variance = weightedMean(b.op("square", {1, features, w}, {{"x", centred}}));
  // Flooring the variance at 1e-5 keeps the standard deviation at no less than about 0.0032.
  variance = b.op("maximum", {1, features}, {{"x", variance}, {"y", b.values({}, 1e-5f)}});
  const std::string deviation = b.op("sqrt", {1, features}, {{"x", variance}});
  // Mean and deviation concatenate to 5120 values, which the final linear maps to the 256-value
  // embedding.
  const std::string pooled =
      b.op("concat", {1, 2 * features},
           {{"values", std::vector<std::string>{mean, deviation}}, {"axis", b.scalarInt(-1)}});
  b.w.op("linear", {{"embedding", "fp32", {1, 256}}},
         {{"x", pooled},
          {"weight", b.weights({256, 2 * features}, fanIn(2 * features))},
          {"bias", b.weights({256}, 0.01f)}});
  b.w.output("embedding");
  b.w.writeCompiled(folder.string());
}

void writePlda(const std::filesystem::path& folder) {
  Builder b(14);
  b.w.input("embeddings", "fp32", {-1, 256});
  b.w.shapeRange("embeddings", {{1, 32}, {256, 256}});
  // Centres with a random offset, projects 256 values to 128, scales each row to length √128 ≈
  // 11.3, offsets again and applies a final 128 × 128 linear.
  std::string x = b.op("sub", {-1, 256}, {{"x", "embeddings"}, {"y", b.weights({256}, 0.1f)}});
  x = b.op("linear", {-1, 128}, {{"x", x}, {"weight", b.weights({128, 256}, fanIn(256))}});
  const std::string norm = b.op("reduce_l2_norm", {-1, 1},
                                {{"x", x}, {"axes", b.ints({-1})}, {"keep_dims", b.flag(true)}});
  x = b.op("real_div", {-1, 128},
           {{"x", x}, {"y", b.op("maximum", {-1, 1}, {{"x", norm}, {"y", b.values({}, 1e-6f)}})}});
  x = b.op("mul", {-1, 128}, {{"x", x}, {"y", b.values({}, std::sqrt(128.0f))}});
  x = b.op("sub", {-1, 128}, {{"x", x}, {"y", b.weights({128}, 0.1f)}});
  b.w.op("linear", {{"rho", "fp32", {-1, 128}}},
         {{"x", x}, {"weight", b.weights({128, 128}, fanIn(128))}});
  b.w.output("rho");
  b.w.writeCompiled(folder.string());
}

}  // namespace

void writeRealShapeRepository(const std::filesystem::path& repositoryFolder) {
  namespace names = ModelNames::Diarizer;
  writeSegmentation(repositoryFolder / names::kOfflineSegmentation);
  writeFbank(repositoryFolder / names::kOfflineFbank);
  writeEmbedding(repositoryFolder / names::kOfflineEmbedding);
  writePlda(repositoryFolder / names::kOfflinePldaRho);
  // psi[j] = 10/(j + 1) falls from 10 at j = 0 to 0.078125 at j = 127.
  std::vector<double> psi(128);
  for (std::size_t j = 0; j < psi.size(); ++j) {
    psi[j] = 10.0 / static_cast<double>(j + 1);
  }
  writePldaParameters(repositoryFolder / names::kOfflinePldaParameters, psi);
}

double realShapeSegmentationFlops() {
  double flops = 0.0;
  const auto conv = [&](double out, double in, double kernel, double positions) {
    flops += 2.0 * out * in * kernel * positions;
  };
  // Counts each multiply-add as two flops. The positions 15975, 5321 and 1769 are the convolution
  // output lengths that sincStage derives for its three stages; pooling, norms and activations are
  // not counted.
  conv(80, 1, 251, 15975);
  conv(60, 80, 5, 5321);
  conv(60, 60, 5, 1769);
  double width = 60;
  for (int layer = 0; layer < 4; ++layer) {
    // In each layer, both directions run four gates of 128 units over 589 frames, and each gate
    // reads the layer input plus the 128-wide hidden state.
    flops += 2.0 /*directions*/ * kFrames * 2.0 * 4 * kHidden * (width + kHidden);
    width = 2 * kHidden;
  }
  // The two hidden linears (256→128, 128→128) and the 7-class output, per frame.
  flops += 2.0 * kFrames * (256.0 * 128 + 128.0 * 128 + 128.0 * 7);
  return flops;
}

double realShapeFbankFlops() {
  // The DFT convolution (514 rows × 400 taps × 998 frames) plus the 257 → 80 projection.
  return 2.0 * 2 * kBins * 400 * kFbankFrames + 2.0 * kFbankFrames * kBins * kBands;
}

double realShapeEmbeddingFlops() {
  // The stem: 32 output channels × 9 taps × 1 input channel over 80 × 998 positions.
  double flops = 2.0 * 32 * 9 * kBands * kFbankFrames;  // stem
  std::int64_t h = kBands;
  std::int64_t w = kFbankFrames;
  std::int64_t channels = 32;
  for (const Stage& stage : kStages) {
    for (int block = 0; block < stage.blocks; ++block) {
      const std::int64_t stride = block == 0 ? stage.stride : 1;
      // Walks the same table and strides as writeEmbedding; both 3×3 convolutions of a block run
      // at the block's output size.
      const double positions = static_cast<double>(strided(h, stride) * strided(w, stride));
      flops += 2.0 * stage.channels * channels * 9 * positions;
      flops += 2.0 * stage.channels * stage.channels * 9 * positions;
      if (stride != 1 || channels != stage.channels) {
        // The 1×1 shortcut adds out × in multiply-adds per position, and only under the same
        // condition that makes writeEmbedding build it.
        flops += 2.0 * stage.channels * channels * positions;
      }
      channels = stage.channels;
      h = strided(h, stride);
      w = strided(w, stride);
    }
  }
  // The final linear: 2 × 2560 pooled inputs × 256 outputs.
  return flops + 2.0 * 5120 * 256;
}

}  // namespace voxtrel::testing
