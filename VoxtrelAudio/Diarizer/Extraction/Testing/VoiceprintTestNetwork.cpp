/*
 * Builds two tiny model programs with ModelFolderWriter whose outputs a test can work out by hand,
 * plus helpers that make matching audio. writeVoiceprintNetworks puts the segmentation and
 * embedding programs under their model names in one repository folder, and serveVoiceprintNetworks
 * does the same in the folder the fixture serves for the diarizer repository. expectedEmbedding
 * repeats the embedding program's arithmetic in double precision. periodicVoice makes audio whose
 * embedding is a known pattern, and writeWav16 stores samples as 16-bit PCM for the code under
 * test to read.
 */
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/AudioTestFiles.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace voxtrel::testing {

namespace {

// Samples in one window: 160000 at the 16000 Hz that periodicVoice and writeWav16 use, so 10
// seconds.
constexpr std::int64_t kWindow = 160000;
// Rows the embedding program takes in one call; the waveform and mask inputs both have this many
// rows.
constexpr std::int64_t kSlots = 3;
constexpr std::int64_t kEmbedding = 256;
constexpr std::int64_t kClasses = 7;

}  // namespace

void writeSegmentationNetwork(const std::filesystem::path& folder, std::int64_t frames) {
  modelruntime::ModelFolderWriter w;
  // The segmentation program reads its logits straight from the first frames × 7 audio samples, so
  // frames × 7 must not exceed 160000; with 589 frames that is 4123 samples.
  const auto values = frames * kClasses;
  w.input("audio", "fp32", {1, 1, kWindow});
  w.constantInts("begin", "int32", {3}, {0, 0, 0});
  w.constantInts("size", "int32", {3}, {1, 1, values});
  // Slice, reshape and sigmoid give segments[0, f, c] = sigmoid(audio[7f + c]).
  w.op("slice_by_size", {{"head", "fp32", {1, 1, values}}},
       {{"x", "audio"}, {"begin", "begin"}, {"size", "size"}});
  w.constantInts("shape", "int32", {3}, {1, frames, kClasses});
  w.op("reshape", {{"logits", "fp32", {1, frames, kClasses}}}, {{"x", "head"}, {"shape", "shape"}});
  w.op("sigmoid", {{"segments", "fp32", {1, frames, kClasses}}}, {{"x", "logits"}});
  w.output("segments");
  w.writeCompiled(folder.string());
}

void writeEmbeddingNetwork(const std::filesystem::path& folder, std::int64_t frames) {
  modelruntime::ModelFolderWriter w;
  // 160000 ÷ 256 = 625 exactly, so the reshape to [3, 625, 256] puts sample 256t + k at [t, k]
  // with nothing left over.
  const auto periods = kWindow / kEmbedding;
  w.input("waveform", "fp32", {kSlots, kWindow});
  w.input("mask", "fp32", {kSlots, frames});
  w.constantInts("shape", "int32", {3}, {kSlots, periods, kEmbedding});
  w.op("reshape", {{"periods", "fp32", {kSlots, periods, kEmbedding}}},
       {{"x", "waveform"}, {"shape", "shape"}});
  w.constantInts("time", "int32", {1}, {1});
  w.constantInts("drop", "bool", {}, {0});
  w.constantInts("keep", "bool", {}, {1});
  // Mean over the 625 periods with the axis dropped, giving one 256-value pattern per row.
  w.op("reduce_mean", {{"pattern", "fp32", {kSlots, kEmbedding}}},
       {{"x", "periods"}, {"axes", "time"}, {"keep_dims", "drop"}});
  // The mask mean keeps its axis as [3, 1], so the mul below broadcasts one share across all 256
  // columns of its row.
  w.op("reduce_mean", {{"share", "fp32", {kSlots, 1}}},
       {{"x", "mask"}, {"axes", "time"}, {"keep_dims", "keep"}});
  w.op("mul", {{"embedding", "fp32", {kSlots, kEmbedding}}}, {{"x", "pattern"}, {"y", "share"}});
  w.output("embedding");
  w.writeCompiled(folder.string());
}

void writeVoiceprintNetworks(const std::filesystem::path& repositoryFolder, std::int64_t frames) {
  writeSegmentationNetwork(repositoryFolder / ModelNames::Diarizer::kSegmentation, frames);
  writeEmbeddingNetwork(repositoryFolder / ModelNames::Diarizer::kEmbedding, frames);
}

void serveVoiceprintNetworks(voxtrel::testing::LocalHubFixture& fixture, std::int64_t frames) {
  writeVoiceprintNetworks(fixture.repositoryFolder(remotePath(Repo::diarizer)), frames);
}

std::vector<float> expectedEmbedding(std::span<const float> waveformRow,
                                     std::span<const float> maskRow) {
  const double share =
      std::accumulate(maskRow.begin(), maskRow.end(), 0.0) / static_cast<double>(maskRow.size());
  std::vector<double> sums(kEmbedding, 0.0);
  // Indexing by i % 256 matches the program's reshape only when the row holds the full 160000
  // samples.
  for (std::size_t i = 0; i < waveformRow.size(); ++i) {
    sums[i % kEmbedding] += waveformRow[i];
  }
  std::vector<float> embedding(kEmbedding);
  for (std::int64_t k = 0; k < kEmbedding; ++k) {
    // Example: a row repeating a 256-sample pattern p gives sums[k] = 625 · p[k], so embedding[k]
    // = p[k] × share, and share is 1 for an all-ones mask.
    embedding[k] = static_cast<float>(sums[k] / (kWindow / kEmbedding) * share);
  }
  return embedding;
}

std::vector<float> periodicVoice(std::span<const float> pattern, double seconds) {
  // The sample count is seconds × 16000 rounded to nearest, so 10.0 gives 160000; `pattern` must
  // not be empty because of the modulo below.
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * 16000.0)));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = pattern[i % pattern.size()];
  }
  return samples;
}

void writeWav16(const std::filesystem::path& file, std::span<const float> samples) {
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
    // A sample of 1.0 scales to 32768 and is clamped to 32767, while −1.0 gives −32768; the limits
    // are long literals to match lround's result type.
    return static_cast<std::int16_t>(std::clamp(std::lround(sample * 32768.0f), -32768L, 32767L));
  });
  writeWav(file, 16000, 1, pcm);
}

}  // namespace voxtrel::testing
