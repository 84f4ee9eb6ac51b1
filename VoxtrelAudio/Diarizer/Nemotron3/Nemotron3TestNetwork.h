#pragma once
// Nemotron-shaped networks for tests, in both graph forms, with the real input and output names,
// shapes and element types and the packed output order, computing functions a test can predict:
//
//   chunk_pre_encode_embs[f] = the first 512 values of the 8 stacked mel frames of encoder frame f
//                              (the split form's projection file is the matching 1024 × 512
//                              selection);
//   packed row r             = valid cache frames, valid FIFO frames, the chunk's frames, zeros;
//   speaker_preds[r][s]      = sigmoid(packed[r][s]) (× output_mask in the split form);
//   speaker_preds_10ms[8r+u][s] = sigmoid(packed[r][8 + 8u + s]) (× 1 + attn_bias ÷ 30000 in the
//                              split form, so masked rows read 0).
//
// Also writes the asset files and the folder layouts the loaders read: a user folder and a hub
// repository.

#include <filesystem>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace voxtrel::testing {

struct Nemotron3TestNetworkOptions {
  // Element type the prediction outputs are declared with ("fp32" or "fp16").
  std::string outputType = "fp32";
  // "speaker_preds" shaped [packedFrames, 8]: the bundle's backing of rank 3 is rejected.
  bool rankTwoPredictions = false;
  // Fails at run time on a chunk whose valid mel frame count does not divide the padded chunk's
  // value count (a full chunk runs; most padded tail chunks fail).
  bool failOnPartialChunk = false;
  // Values of the silence embedding file (512 for a valid bundle).
  int silenceEmbeddingCount = 512;
};

// The network of `config` (the form chosen by config.splitGraph) as a compiled model folder.
void writeNemotron3TestNetwork(const Nemotron3Config& config, const std::filesystem::path& folder,
                               const Nemotron3TestNetworkOptions& options = {});

// The silence embedding every test bundle carries: value d is -1 + d ÷ 256.
std::vector<float> nemotron3TestSilenceEmbedding(int count = 512);
// Asset files into `folder`: the silence embedding, and the projection for a split config.
void writeNemotron3Assets(const Nemotron3Config& config, const std::filesystem::path& folder,
                          const Nemotron3TestNetworkOptions& options = {});

// A user model folder: directory / modelFileName and the assets beside it.
void writeNemotron3Bundle(const Nemotron3Config& config, const std::filesystem::path& directory,
                          const Nemotron3TestNetworkOptions& options = {});

// The hub repository as the hub serves it (root = the repository's folder on the hub):
// hubSubdirectory / modelFileName with its coremldata.bin, and the assets at the root.
void writeNemotron3HubRepository(const Nemotron3Config& config,
                                 const std::filesystem::path& repositoryRoot,
                                 const Nemotron3TestNetworkOptions& options = {});

// Writes the cache's release marker with `text` into a local repository folder.
void writeNemotron3ReleaseMarker(const std::filesystem::path& repositoryFolder,
                                 const std::string& text);

float nemotron3Sigmoid(float x);

}  // namespace voxtrel::testing
