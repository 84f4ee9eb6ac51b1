#pragma once
// Offline-shaped test networks: the four compiled models and the PLDA parameter file of the
// offline diarizer repository, with the input and output names, shapes and element types the
// pipeline reads, computing simple functions a test can predict.
//
// Every network looks at a window in frames of ⌊samplesPerWindow ÷ frames⌋ samples (the tail
// beyond frames × that hop is ignored) and at the mean absolute sample of each frame, its level
// in units of `kAmplitudeStep`:
//  - Segmentation: "audio" [batch 1…32, 1, W] → "segments" [batch, frames, classes], the score of
//    class c being −(level − c)², so a frame at amplitude c × 0.1 is won by class c.
//  - FBank: "audio" [1, 1, W] → "fbank_features" [1, frames, 80], every band holding the frame's
//    mean absolute sample.
//  - Embedding: "fbank_features" [1, frames, 80] and "weights" [1, frames] → "embedding" [1, 256]:
//    with m the weight-averaged level of the frames (0 when the weights sum to 0), value k < 255
//    is max(0, 1 − |m − k|) and value 255 the weight sum ÷ frames. A speaker at amplitude c × 0.1
//    thus has the unit vector of axis c (plus the mask share).
//  - PldaRho: "embeddings" [batch 1…32, 256] → "rho" [batch, 128], the first 128 values times
//    `kRhoScale` (large enough for VBx to keep unit-vector speakers apart).
//  - plda-parameters.json: psi[j] = 0.5 + j ÷ 256, base64 in "tensors"/"psi"/"data_base64".
//
//   voxtrel::testing::writeOfflineTestRepository(fixture.repositoryFolder(kDiarizerRepo));

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace voxtrel::testing {

inline constexpr float kAmplitudeStep = 0.1f;
inline constexpr float kRhoScale = 16.0f;

struct OfflineTestNetworkShape {
  std::int64_t samplesPerWindow = 160000;
  std::int64_t frames = 589;
  std::int64_t classes = 7;
};

// Each writes one compiled model folder.
void writeTestSegmentationNetwork(const std::filesystem::path& folder,
                                  const OfflineTestNetworkShape& shape = {});
void writeTestFbankNetwork(const std::filesystem::path& folder,
                           const OfflineTestNetworkShape& shape = {});
void writeTestEmbeddingNetwork(const std::filesystem::path& folder,
                               const OfflineTestNetworkShape& shape = {});
void writeTestPldaRhoNetwork(const std::filesystem::path& folder);

std::vector<double> testPldaPsi();
// "plda-parameters.json" holding `psi`.
void writePldaParameters(const std::filesystem::path& file, const std::vector<double>& psi);

// The offline files of the diarizer repository ("Segmentation.mlmodelc", "FBank.mlmodelc",
// "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json") into `repositoryFolder`.
void writeOfflineTestRepository(const std::filesystem::path& repositoryFolder,
                                const OfflineTestNetworkShape& shape = {});

// What the test embedding network gives for a window whose frames have the levels `frameLevels`
// (mean absolute sample ÷ kAmplitudeStep) and the mask `weights`.
std::vector<float> expectedTestEmbedding(const std::vector<float>& frameLevels,
                                         const std::vector<float>& weights);

}  // namespace voxtrel::testing
