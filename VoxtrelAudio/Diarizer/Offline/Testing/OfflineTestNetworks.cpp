/*
 * Builds tiny compiled models through ModelFolderWriter whose outputs are closed-form functions of
 * frame amplitudes, plus a PLDA parameter file, so offline-diarizer tests can predict every
 * result. Each writer declares its inputs, adds named constants and ops that refer to each other
 * by name, names the output and writes the compiled folder; frameMeans is the shared front end.
 * writeOfflineTestRepository places all five items under the diarizer model names, and
 * expectedTestEmbedding recomputes the embedding graph in plain C++.
 */
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "Common/Base64.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel::testing {
namespace {

using modelruntime::ModelFolderWriter;

constexpr std::int64_t kBands = 80;
constexpr std::int64_t kEmbeddingWidth = 256;
constexpr std::int64_t kRhoWidth = 128;
constexpr std::int64_t kMaxBatch = 32;

// Gives 0, 1, …, count−1: the class indices and embedding axes that a level is subtracted from.
std::vector<float> rangeFloats(std::int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    values[static_cast<std::size_t>(i)] = static_cast<float>(i);
  }
  return values;
}

// "audio" [batch, 1, W] → "levels" [batch, frames, 1]: mean absolute sample of each frame.
void frameMeans(ModelFolderWriter& w, std::int64_t batch, const OfflineTestNetworkShape& shape) {
  // With the default shape, hop = 160000 / 589 = 271 and used = 271 × 589 = 159619, so the last
  // 381 samples never reach a frame.
  const std::int64_t hop = shape.samplesPerWindow / shape.frames;
  const std::int64_t used = hop * shape.frames;
  w.constantInts("begin", "int32", {3}, {0, 0, 0});
  w.constantInts("end", "int32", {3}, {0, 0, used});
  // A set mask bit makes the slice ignore that axis's begin or end, so only the last axis is cut,
  // at used, while batch and channel stay whole.
  w.constantInts("begin_mask", "bool", {3}, {1, 1, 1});
  w.constantInts("end_mask", "bool", {3}, {1, 1, 0});
  w.op("slice_by_index", {{"framed_audio", "fp32", {batch, 1, used}}},
       {{"x", "audio"},
        {"begin", "begin"},
        {"end", "end"},
        {"begin_mask", "begin_mask"},
        {"end_mask", "end_mask"}});
  w.op("abs", {{"magnitude", "fp32", {batch, 1, used}}}, {{"x", "framed_audio"}});
  // The -1 lets the batch dimension be inferred, so the same reshape serves the dynamic-batch
  // segmentation graph and the batch-1 FBank graph.
  w.constantInts("frame_shape", "int32", {3}, {-1, shape.frames, hop});
  w.op("reshape", {{"frames", "fp32", {batch, shape.frames, hop}}},
       {{"x", "magnitude"}, {"shape", "frame_shape"}});
  w.constantInts("last_axis", "int32", {1}, {-1});
  w.constantInts("keep", "bool", {}, {1});
  w.op("reduce_mean", {{"means", "fp32", {batch, shape.frames, 1}}},
       {{"x", "frames"}, {"axes", "last_axis"}, {"keep_dims", "keep"}});
}

}  // namespace

void writeTestSegmentationNetwork(const std::filesystem::path& folder,
                                  const OfflineTestNetworkShape& shape) {
  ModelFolderWriter w;
  w.input("audio", "fp32", {-1, 1, shape.samplesPerWindow});
  w.shapeRange("audio", {{1, kMaxBatch}, {1, 1}, {shape.samplesPerWindow, shape.samplesPerWindow}});
  frameMeans(w, -1, shape);
  w.constant("per_step", "fp32", {}, {1.0f / kAmplitudeStep});
  // Multiplying by 1/kAmplitudeStep turns a frame mean of 0.2 into level 2. The sub below
  // broadcasts [batch, frames, 1] against the class indices.
  w.op("mul", {{"levels", "fp32", {-1, shape.frames, 1}}}, {{"x", "means"}, {"y", "per_step"}});
  w.constant("classes", "fp32", {shape.classes}, rangeFloats(shape.classes));
  w.op("sub", {{"distance", "fp32", {-1, shape.frames, shape.classes}}},
       {{"x", "levels"}, {"y", "classes"}});
  w.op("square", {{"squared", "fp32", {-1, shape.frames, shape.classes}}}, {{"x", "distance"}});
  w.constant("minus_one", "fp32", {}, {-1.0f});
  // Negating the squared distance makes the nearest class score 0 and every other class score
  // less. For example, level 2 scores −4, −1, 0, −1, −4, −9, −16 for classes 0…6.
  w.op("mul", {{"segments", "fp32", {-1, shape.frames, shape.classes}}},
       {{"x", "squared"}, {"y", "minus_one"}});
  w.output("segments");
  w.writeCompiled(folder.string());
}

void writeTestFbankNetwork(const std::filesystem::path& folder,
                           const OfflineTestNetworkShape& shape) {
  ModelFolderWriter w;
  w.input("audio", "fp32", {1, 1, shape.samplesPerWindow});
  frameMeans(w, 1, shape);
  // Broadcasting [1, frames, 1] against 80 ones copies each frame's mean into every band, so the
  // embedding graph's band average returns the same mean.
  w.constant("bands", "fp32", {kBands}, std::vector<float>(kBands, 1.0f));
  w.op("mul", {{"fbank_features", "fp32", {1, shape.frames, kBands}}},
       {{"x", "means"}, {"y", "bands"}});
  w.output("fbank_features");
  w.writeCompiled(folder.string());
}

void writeTestEmbeddingNetwork(const std::filesystem::path& folder,
                               const OfflineTestNetworkShape& shape) {
  const std::int64_t f = shape.frames;
  ModelFolderWriter w;
  w.input("fbank_features", "fp32", {1, f, kBands});
  w.input("weights", "fp32", {1, f});
  w.constantInts("last_axis", "int32", {1}, {-1});
  w.constantInts("keep", "bool", {}, {1});
  w.constantInts("drop", "bool", {}, {0});
  // Averaging the 80 identical bands recovers each frame's mean and drops the band axis, leaving
  // [1, frames] to pair with weights.
  w.op("reduce_mean", {{"means", "fp32", {1, f}}},
       {{"x", "fbank_features"}, {"axes", "last_axis"}, {"keep_dims", "drop"}});
  w.op("mul", {{"weighted", "fp32", {1, f}}}, {{"x", "means"}, {"y", "weights"}});
  w.op("reduce_sum", {{"numerator", "fp32", {1, 1}}},
       {{"x", "weighted"}, {"axes", "last_axis"}, {"keep_dims", "keep"}});
  w.op("reduce_sum", {{"weight_sum", "fp32", {1, 1}}},
       {{"x", "weights"}, {"axes", "last_axis"}, {"keep_dims", "keep"}});
  w.constant("tiny", "fp32", {}, {1e-6f});
  // The 1e-6 floor keeps an all-zero mask from dividing by zero; the numerator is then 0 as well,
  // so the level is 0.
  w.op("maximum", {{"denominator", "fp32", {1, 1}}}, {{"x", "weight_sum"}, {"y", "tiny"}});
  w.op("real_div", {{"mean_level", "fp32", {1, 1}}}, {{"x", "numerator"}, {"y", "denominator"}});
  w.constant("per_step", "fp32", {}, {1.0f / kAmplitudeStep});
  w.op("mul", {{"level", "fp32", {1, 1}}}, {{"x", "mean_level"}, {"y", "per_step"}});
  w.constant("axes", "fp32", {kEmbeddingWidth - 1}, rangeFloats(kEmbeddingWidth - 1));
  w.op("sub", {{"offsets", "fp32", {1, kEmbeddingWidth - 1}}}, {{"x", "level"}, {"y", "axes"}});
  w.op("abs", {{"spread", "fp32", {1, kEmbeddingWidth - 1}}}, {{"x", "offsets"}});
  w.constant("one", "fp32", {}, {1.0f});
  w.op("sub", {{"peak", "fp32", {1, kEmbeddingWidth - 1}}}, {{"x", "one"}, {"y", "spread"}});
  // relu(1 − |level − k|) forms a tent: level 3 gives 1 at axis 3 only, and level 2.5 gives 0.5 at
  // axes 2 and 3.
  w.op("relu", {{"tent", "fp32", {1, kEmbeddingWidth - 1}}}, {{"x", "peak"}});
  w.constant("frame_count", "fp32", {}, {static_cast<float>(f)});
  // share uses the raw weight sum, not the floored denominator, so an empty mask yields 0 as the
  // last value.
  w.op("real_div", {{"share", "fp32", {1, 1}}}, {{"x", "weight_sum"}, {"y", "frame_count"}});
  w.constantInts("concat_axis", "int32", {}, {-1});
  w.op("concat", {{"embedding", "fp32", {1, kEmbeddingWidth}}},
       {{"values", std::vector<std::string>{"tent", "share"}}, {"axis", "concat_axis"}});
  w.output("embedding");
  w.writeCompiled(folder.string());
}

void writeTestPldaRhoNetwork(const std::filesystem::path& folder) {
  ModelFolderWriter w;
  w.input("embeddings", "fp32", {-1, kEmbeddingWidth});
  w.shapeRange("embeddings", {{1, kMaxBatch}, {kEmbeddingWidth, kEmbeddingWidth}});
  w.constantInts("begin", "int32", {2}, {0, 0});
  // Only the end of axis 1 is applied, at 128, so rho keeps the first 128 of the 256 embedding
  // values in every row.
  w.constantInts("end", "int32", {2}, {0, kRhoWidth});
  w.constantInts("begin_mask", "bool", {2}, {1, 1});
  w.constantInts("end_mask", "bool", {2}, {1, 0});
  w.op("slice_by_index", {{"head", "fp32", {-1, kRhoWidth}}},
       {{"x", "embeddings"},
        {"begin", "begin"},
        {"end", "end"},
        {"begin_mask", "begin_mask"},
        {"end_mask", "end_mask"}});
  w.constant("scale", "fp32", {}, {kRhoScale});
  w.op("mul", {{"rho", "fp32", {-1, kRhoWidth}}}, {{"x", "head"}, {"y", "scale"}});
  w.output("rho");
  w.writeCompiled(folder.string());
}

std::vector<double> testPldaPsi() {
  std::vector<double> psi(static_cast<std::size_t>(kRhoWidth));
  for (std::size_t j = 0; j < psi.size(); ++j) {
    // psi rises from 0.5 at j = 0 to 0.5 + 127/256 ≈ 0.996 at j = 127.
    psi[j] = 0.5 + static_cast<double>(j) / 256.0;
  }
  return psi;
}

void writePldaParameters(const std::filesystem::path& file, const std::vector<double>& psi) {
  std::vector<unsigned char> bytes;
  for (const double value : psi) {
    // Each value is narrowed to float32 and written as four bytes, so 128 values give 512 bytes
    // before base64; the JSON shape records the value count.
    const auto single = static_cast<float>(value);
    unsigned char le[4];
    std::memcpy(le, &single, sizeof le);  // the build targets little-endian machines
    bytes.insert(bytes.end(), le, le + 4);
  }
  // Creates any missing parent folders so the ofstream below can open the file.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << R"({"tensors":{"psi":{"dtype":"float32","shape":[)" << psi.size() << R"(],"data_base64":")"
      << mervane::encodeBase64(bytes.data(), bytes.size()) << "\"}}}";
}

void writeOfflineTestRepository(const std::filesystem::path& repositoryFolder,
                                const OfflineTestNetworkShape& shape) {
  namespace names = ModelNames::Diarizer;
  writeTestSegmentationNetwork(repositoryFolder / names::kOfflineSegmentation, shape);
  writeTestFbankNetwork(repositoryFolder / names::kOfflineFbank, shape);
  writeTestEmbeddingNetwork(repositoryFolder / names::kOfflineEmbedding, shape);
  writeTestPldaRhoNetwork(repositoryFolder / names::kOfflinePldaRho);
  writePldaParameters(repositoryFolder / names::kOfflinePldaParameters, testPldaPsi());
}

std::vector<float> expectedTestEmbedding(const std::vector<float>& frameLevels,
                                         const std::vector<float>& weights) {
  double numerator = 0.0;
  double weightSum = 0.0;
  // Pairs stop at the shorter of the two vectors. The levels here are already in step units, so no
  // 1/kAmplitudeStep scaling follows, unlike in the graph.
  for (std::size_t f = 0; f < frameLevels.size() && f < weights.size(); ++f) {
    numerator += static_cast<double>(frameLevels[f]) * weights[f];
    weightSum += weights[f];
  }
  const double level = numerator / std::max(weightSum, 1e-6);
  std::vector<float> embedding(static_cast<std::size_t>(kEmbeddingWidth));
  for (std::size_t k = 0; k + 1 < embedding.size(); ++k) {
    embedding[k] =
        static_cast<float>(std::max(0.0, 1.0 - std::fabs(level - static_cast<double>(k))));
  }
  // Divides by the mask length, which matches frame_count in the graph when weights has one entry
  // per frame.
  embedding.back() = static_cast<float>(weightSum / static_cast<double>(weights.size()));
  return embedding;
}

}  // namespace voxtrel::testing
