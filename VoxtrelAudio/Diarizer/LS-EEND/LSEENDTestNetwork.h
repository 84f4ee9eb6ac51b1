#pragma once
// Test support: LS-EEND-shaped networks written with the model-folder writer. They take and give
// exactly the real network's names, shapes and element types and carry the "config" metadata,
// but compute simple functions a test can predict. For output row t (0-based within the chunk):
//   probs[0, t, 0] = enc_scale[0, 0] × chunkSize + t   (the model frame index: enc_scale counts
//                                                        the predictions made so far)
//   probs[0, t, 1] = the sum of every band of mel frames t × subsampling ...
//                    t × subsampling + 2 × contextSize of `features` (the frame's window)
//   probs[0, t, 2] = valid_mask[0, t]
//   probs[0, t, s] = 0 for the other speaker columns
// and every state output is its input plus the state's increment below, so the state advances
// by a known step per prediction.

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"
#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel::testing {

struct LSEENDStateIncrements {
  static constexpr float encKv = 2.0f;
  static constexpr float encScale = 1.0f;
  static constexpr float encConvCache = 3.0f;
  static constexpr float cnnWindow = 4.0f;
  static constexpr float decKv = 5.0f;
  static constexpr float decScale = 6.0f;
};

// 8 kHz telephone-band sizes, 0.1 s frames, as many frames per chunk as the step has tenths of a
// second; four speaker columns, a context of 7 mel frames (so the right context is negative) and
// a start-up delay of 3 frames.
LSEENDMetadata narrowbandTestMetadata(
    ModelNames::LSEEND::StepSize step = ModelNames::LSEEND::kDefaultStepSize);
// 16 kHz, 0.04 s frames, 4 frames per chunk, three speaker columns, a context of 5 mel frames on
// each side and a start-up delay of 6 frames (longer than a chunk, not a multiple of it).
LSEENDMetadata widebandTestMetadata();
// Both sets, and a test name for each ("Narrowband100ms", "Wideband").
std::vector<LSEENDMetadata> lseendTestMetadataSets();
std::string lseendTestMetadataName(const LSEENDMetadata& metadata);

// Writes the test network for `metadata` as a compiled model folder (with coremldata.bin, so
// that the model cache takes it as compiled).
void writeLSEENDTestNetwork(const std::filesystem::path& folder, const LSEENDMetadata& metadata);

// Writes the network into the hub's folder of the LS-EEND repository (the local hub's
// `repositoryFolder(remotePath(lseendRepo(variant)))`), at subPath + "/" + modelPath, as the
// hub serves it. Returns the model folder.
std::filesystem::path writeLSEENDHubModel(const std::filesystem::path& repositoryFolder,
                                          ModelNames::LSEEND::Variant variant,
                                          ModelNames::LSEEND::StepSize step,
                                          const LSEENDMetadata& metadata);
// The same with `narrowbandTestMetadata(step)`.
std::filesystem::path writeLSEENDHubModel(const std::filesystem::path& repositoryFolder,
                                          ModelNames::LSEEND::Variant variant,
                                          ModelNames::LSEEND::StepSize step);

// Writes the test network into `folder` and loads it on the CPU.
std::shared_ptr<LSEENDModel> loadLSEENDTestNetwork(const std::filesystem::path& folder,
                                                   const LSEENDMetadata& metadata);

// `count` samples of a deterministic test signal at `sampleRate`: two tones and noise whose
// level changes every 0.3 s, so that the running mel mean keeps moving.
std::vector<float> lseendTestAudio(std::size_t count, int sampleRate, unsigned seed = 1);

}  // namespace voxtrel::testing

namespace voxtrel {
// Parameterised tests print a set by its name, which ctest then shows instead of its bytes.
void PrintTo(const LSEENDMetadata& metadata, std::ostream* out);
}  // namespace voxtrel
