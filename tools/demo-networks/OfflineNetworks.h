#pragma once
// Demonstration networks of the offline pipeline and of the voiceprint path, with the names,
// shapes and element types their loaders read. All of them look at 589 frames of a 10 s window
// (400-sample Hann frames every 271 samples):
//  - segmentation ("Segmentation", "pyannote_segmentation"): powerset scores of three local
//    speakers, local speaker = pitch bucket (below 140 Hz, to 250 Hz, to 400 Hz), speech from
//    power against the window's own noise floor and speech level;
//  - filterbank ("FBank"): per frame, voicing × pitch probabilities over the lag grid, the
//    voicing, the speech gate, and the frame's spectral shape at 16 frequencies and its square;
//  - embedding ("Embedding", "wespeaker_v2"): the masked frames' pitch histogram (unit length)
//    followed by the mean spectral shape of their voiced frames (length kTimbreWeight) and its
//    spread (length kSpreadWeight), zeros to 256 values; distinct voices give distant
//    embeddings, the same voice close ones;
//  - PLDA ("PldaRho"): the first 128 values of the unit-length embedding, times kRhoScale, with
//    unit between-speaker variances in plda-parameters.json.

#include <cstdint>
#include <filesystem>

namespace mervane::demo {

inline constexpr std::int64_t kOfflineFrames = 589;
inline constexpr float kTimbreWeight = 0.5f;
inline constexpr float kSpreadWeight = 0.5f;
inline constexpr float kRhoScale = 30.0f;

// Segmentation with a batch of 1 to `maxBatch` windows ([batch, 1, 160000] → [batch, 589, 7]);
// maxBatch 1 declares the fixed shape [1, 1, 160000].
void writeSegmentationNetwork(const std::filesystem::path& folder, std::int64_t maxBatch);
void writeFbankNetwork(const std::filesystem::path& folder);
void writeEmbeddingNetwork(const std::filesystem::path& folder);
void writePldaRhoNetwork(const std::filesystem::path& folder);
void writePldaParameters(const std::filesystem::path& file);
// "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256].
void writeVoiceprintEmbeddingNetwork(const std::filesystem::path& folder);

}  // namespace mervane::demo
