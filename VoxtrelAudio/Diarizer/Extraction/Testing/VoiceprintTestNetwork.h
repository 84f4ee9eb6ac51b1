#pragma once
// Test networks of the voiceprint path, with the names, shapes and element types of the real
// ones, computing functions a test can predict:
//   "pyannote_segmentation.mlmodelc": "audio" [1, 1, 160000] → "segments" [1, frames, 7]
//     (sigmoid of the first samples); only its declared output shape matters to the path.
//   "wespeaker_v2.mlmodelc": "waveform" [3, 160000], "mask" [3, frames] → "embedding" [3, 256],
//     embedding[r, k] = mean over t of waveform[r, 256 t + k], times the mean of mask row r.
// So audio that repeats a 256-sample pattern from its first sample (or a 128-sample one, which
// also survives repeating a clip of whole milliseconds) embeds as that pattern under a full mask.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace voxtrel::testing {
class LocalHubFixture;
}

namespace voxtrel::testing {

inline constexpr std::int64_t kVoiceprintFrames = 589;

void writeSegmentationNetwork(const std::filesystem::path& folder,
                              std::int64_t frames = kVoiceprintFrames);
void writeEmbeddingNetwork(const std::filesystem::path& folder,
                           std::int64_t frames = kVoiceprintFrames);

// Both networks, as compiled model folders the hub accepts, in a hub repository folder.
void writeVoiceprintNetworks(const std::filesystem::path& repositoryFolder,
                             std::int64_t frames = kVoiceprintFrames);
// The same into the `diarizer` repository that `fixture` serves.
void serveVoiceprintNetworks(voxtrel::testing::LocalHubFixture& fixture,
                             std::int64_t frames = kVoiceprintFrames);

// What the embedding network gives for one waveform row of 160000 samples and a mask row.
std::vector<float> expectedEmbedding(std::span<const float> waveformRow,
                                     std::span<const float> maskRow);

// `seconds` of audio at 16 kHz repeating `pattern` from the first sample.
std::vector<float> periodicVoice(std::span<const float> pattern, double seconds);

// A 16 kHz mono 16-bit WAV file with a 44-byte header; samples are scaled by 32768 and clipped.
void writeWav16(const std::filesystem::path& file, std::span<const float> samples);

}  // namespace voxtrel::testing
