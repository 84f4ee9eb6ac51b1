#pragma once
// A Sortformer-shaped network for tests and demonstrations: the real network's input and output
// names, shapes and element types, computing functions a test can predict.
//  - chunk_pre_encoder_embs: model frame g of the chunk is the mean of mel frames 8g .. 8g + 7
//    (128 values, zero rows included), repeated four times to 512 values;
//  - chunk_pre_encoder_lengths: ceil(chunk_lengths ÷ 8);
//  - speaker_preds: speaker s of a frame whose embedding has mean m is
//    sigmoid(kSlopes[s] · m + kOffsets[s]), for the valid cache frames, then the valid FIFO
//    frames, then every chunk frame, packed at the front of a [1, cache + FIFO + chunk, 4] array.
// So a frame's probabilities follow from its mean log-mel value, wherever the frame sits.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerModels.h"

namespace voxtrel::testing {

inline constexpr std::array<float, 4> kSortformerTestSlopes = {1.0f, -1.0f, 0.5f, 0.0f};
inline constexpr std::array<float, 4> kSortformerTestOffsets = {10.0f, -10.0f, 5.0f, -3.0f};

struct SortformerTestNetworkOptions {
  SortformerConfig config = SortformerConfig::balancedV2_1();
  // Output names with the "_out" suffix, else the plain names.
  bool outputSuffix = true;
  // chunk_pre_encoder_embs as Float16 instead of Float32.
  bool float16Embeddings = false;
  // Frames of speaker_preds left out at its end, to stand for a network that returns too few.
  int missingPredictionFrames = 0;
  // The creator metadata keys; absent writes none.
  std::optional<SortformerModels::EmbeddedConfig> metadata;

  // Suffixed Float32 outputs and metadata matching `config`.
  static SortformerTestNetworkOptions matching(const SortformerConfig& config);
};

// The two computations of a Sortformer-shaped network; inputs, lengths, output names and
// packing, Float16 embeddings and metadata are common to every such network.
struct SortformerNetworkBody {
  // Writes the chunk's embedding frames from the input "chunk"; returns the Float32
  // [1, chunk frames, preEncoderDims] variable.
  std::function<std::string(modelruntime::ModelFolderWriter&)> embeddings;
  // Writes the probabilities of every frame slot from `frames`, the Float32
  // [1, cache + FIFO + chunk frames, preEncoderDims] variable of cache, FIFO and chunk frames in
  // input order; returns the Float32 [1, same frames, numSpeakers] variable.
  std::function<std::string(modelruntime::ModelFolderWriter&, const std::string& frames)>
      probabilities;
};

void writeSortformerShapedNetwork(const std::filesystem::path& folder,
                                  const SortformerTestNetworkOptions& options,
                                  const SortformerNetworkBody& body);

// An Int32 constant of the given values (a vector) or value (a scalar); returns its name.
std::string intConstant(modelruntime::ModelFolderWriter& w, const std::string& name,
                        std::vector<std::int64_t> values);
std::string intScalar(modelruntime::ModelFolderWriter& w, const std::string& name,
                      std::int64_t value);

// The probability the network gives speaker `speaker` for a frame whose embedding mean is `mean`.
float sortformerTestProbability(int speaker, float mean);

// Writes a compiled model folder (with the compiled layout's coremldata.bin).
void writeSortformerTestNetwork(const std::filesystem::path& folder,
                                const SortformerTestNetworkOptions& options);

// Writes the bundle of each variant and precision where the hub repository keeps it
// (repositoryFolder / "v3/<precision>/<name>.mlmodelc"), each sized by its variant's preset.
void writeSortformerRepository(
    const std::filesystem::path& repositoryFolder,
    const std::vector<SortformerConfig::Variant>& variants =
        {SortformerConfig::Variant::fastV2, SortformerConfig::Variant::fastV2_1,
         SortformerConfig::Variant::balancedV2, SortformerConfig::Variant::balancedV2_1,
         SortformerConfig::Variant::highContextV2, SortformerConfig::Variant::highContextV2_1,
         SortformerConfig::Variant::efficientV2_1},
    const std::vector<SortformerConfig::ModelPrecision>& precisions = {
        SortformerConfig::ModelPrecision::fp16, SortformerConfig::ModelPrecision::palettized});

}  // namespace voxtrel::testing
