// Speed of a ResNet34-shaped speaker-embedding network on one 10 s window: 80 mel bands × 1000
// frames, a 3×3 stem to 32 channels, stages of 3, 4, 6 and 3 basic blocks at 32, 64, 128 and
// 256 channels (stride 2 and a 1×1 shortcut at each new stage), mean over time and a linear
// layer to a 256-value embedding, fp16 weights. Prints the time per window and the GFLOP/s of its
// convolutions and products beside oneDNN's own at the same product shapes, measured in the same
// run, on 1, 2, 4 and all threads, in fp32 and (where the CPU has it) bf16.
//
// usage: ResNetEmbeddingBench [repeats]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/bench/BenchSupport.h"

namespace modelruntime {
namespace {

constexpr std::int64_t kBands = 80, kFrames = 1000, kStem = 32, kEmbedding = 256;

struct Stage {
  std::int64_t channels;
  int blocks;
};
constexpr Stage kStages[] = {{32, 3}, {64, 4}, {128, 6}, {256, 3}};

class ResNetWriter {
 public:
  ResNetWriter() : w_(ModelFolderWriter::TextVersion::v1_3, "ios17"), engine_(11) {}

  // Writes the network; returns its products as the runtime computes them (weight × columns).
  std::vector<bench::ProductShape> write(const std::string& folder) {
    w_.input("x", "fp32", {1, 1, kBands, kFrames});
    w_.constantString("same", "same");
    w_.constantInts("one", "int32", {2}, {1, 1});
    w_.constantInts("two", "int32", {2}, {2, 2});
    std::string x = conv("x", "stem", 1, kStem, 3, false, true);
    std::int64_t channels = kStem;
    for (std::size_t s = 0; s < std::size(kStages); ++s) {
      for (int b = 0; b < kStages[s].blocks; ++b) {
        const bool down = s > 0 && b == 0;
        x = block(x, "s" + std::to_string(s) + "b" + std::to_string(b), channels,
                  kStages[s].channels, down);
        channels = kStages[s].channels;
      }
    }
    w_.constantInts("time", "int32", {1}, {3});
    w_.constantInts("flat", "int32", {2}, {1, channels * height_});
    w_.op("reduce_mean", {{"pooled", "fp32", {1, channels, height_}}},
          {{"x", x}, {"axes", "time"}, {"keep_dims", w_.constantInts("no", "bool", {}, {0})}});
    w_.op("reshape", {{"features", "fp32", {1, channels * height_}}},
          {{"x", "pooled"}, {"shape", "flat"}});
    w_.op("linear", {{"embedding", "fp32", {1, kEmbedding}}},
          {{"x", "features"},
           {"weight", weight("embed_w", {kEmbedding, channels * height_})},
           {"bias", weight("embed_b", {kEmbedding})}});
    shapes_.push_back({1, channels * height_, kEmbedding, 1});
    w_.output("embedding");
    w_.write(folder);
    return shapes_;
  }

 private:
  std::string weight(const std::string& name, std::vector<std::int64_t> shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
      n *= d;
    }
    const float scale =
        shape.size() > 1 ? 1.0f / std::sqrt(static_cast<float>(n / shape[0])) : 0.1f;
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values) {
      v = d(engine_);
    }
    return w_.constant(name, "fp16", shape, values);
  }

  std::string conv(const std::string& in, const std::string& name, std::int64_t cin,
                   std::int64_t cout, std::int64_t kernel, bool down, bool relu) {
    if (down) {
      height_ = (height_ + 1) / 2;
      width_ = (width_ + 1) / 2;
    }
    const std::string out = relu ? name + "_c" : name;
    w_.op("conv", {{out, "fp32", {1, cout, height_, width_}}},
          {{"x", in},
           {"weight", weight(name + "_w", {cout, cin, kernel, kernel})},
           {"bias", weight(name + "_b", {cout})},
           {"strides", down ? "two" : "one"},
           {"pad_type", "same"}});
    shapes_.push_back({cout, cin * kernel * kernel, height_ * width_, 1});
    if (relu) {
      w_.op("relu", {{name, "fp32", {1, cout, height_, width_}}}, {{"x", out}});
    }
    return name;
  }

  std::string block(const std::string& in, const std::string& name, std::int64_t cin,
                    std::int64_t cout, bool down) {
    const std::int64_t inHeight = height_, inWidth = width_;
    const std::string a = conv(in, name + "_1", cin, cout, 3, down, true);
    const std::string b = conv(a, name + "_2", cout, cout, 3, false, false);
    std::string shortcut = in;
    if (down) {
      const std::int64_t outHeight = height_, outWidth = width_;
      height_ = inHeight;
      width_ = inWidth;
      shortcut = conv(in, name + "_s", cin, cout, 1, true, false);
      height_ = outHeight;
      width_ = outWidth;
    }
    w_.op("add", {{name + "_sum", "fp32", {1, cout, height_, width_}}},
          {{"x", b}, {"y", shortcut}});
    w_.op("relu", {{name, "fp32", {1, cout, height_, width_}}}, {{"x", name + "_sum"}});
    return name;
  }

  ModelFolderWriter w_;
  std::mt19937 engine_;
  std::vector<bench::ProductShape> shapes_;
  std::int64_t height_ = kBands;
  std::int64_t width_ = kFrames;
};

int run(int repeats) {
  TestFolder folder;
  const std::string path = folder.file("resnet.mlmodelc");
  const auto shapes = ResNetWriter().write(path);
  std::printf(
      "ResNet34-shaped embedding network, %lld mel bands x %lld frames (10 s): %.1f GFLOP "
      "of convolutions and products per window; a shared machine, so compare ratios\n",
      static_cast<long long>(kBands), static_cast<long long>(kFrames),
      bench::productFlops(shapes) / 1e9);
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> x(static_cast<std::size_t>(kBands * kFrames));
  for (float& v : x) {
    v = d(engine);
  }
  const NamedArrays inputs{{"x", MultiArray::fromFloats({1, 1, kBands, kFrames}, x)}};
  bench::printSpeedTable(path, inputs, shapes, repeats);
  return 0;
}

}  // namespace
}  // namespace modelruntime

int main(int argc, char** argv) {
  return modelruntime::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
}
