#pragma once
// A loaded LS-EEND network with its metadata. Loads a variant/step from the model cache (fetching
// the model's repository subdirectory from the hub when it is not there), checks the network's
// inputs and outputs against the metadata once, and runs one prediction per chunk with the state
// tensors advanced in place through output backings.
//
// Thread-safe: the metadata is immutable and each prediction runs under the model's own lock.
// Errors are `LSEENDError`; runtime load and prediction errors pass through as the runtime's.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDInput.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/ComputeUnits.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"

namespace voxtrel {

class ModelHub;

// The hub repository of a variant: `lseendAmi` … `lseendDihard3`.
Repo lseendRepo(ModelNames::LSEEND::Variant variant);

class LSEENDModel {
 public:
  // The metadata entry that holds the network's sizes.
  static constexpr const char* kConfigKey = "config";

  // Loads the compiled model folder with the given compute units and decodes its metadata.
  LSEENDModel(const std::filesystem::path& modelURL, ComputeUnits computeUnits);
  // Wraps an already loaded network (a caller that chose its own runtime configuration).
  explicit LSEENDModel(CompiledModel model);

  // Cache root = `cacheDirectory` or the hub's default (created if needed); the model lies at
  // root + folderName + "/" + subPath + "/" + modelPath. A missing or incomplete model is fetched
  // from the hub first. The live session passes no compute units and gets `cpuOnly`.
  // `threadCount`: the runtime's worker threads, 0 for all hardware threads.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelHub& hub, ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::kDefaultVariant,
      ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::kDefaultStepSize,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      ComputeUnits computeUnits = ComputeUnits::cpuOnly,
      const ProgressHandler& progressHandler = {}, int threadCount = 0);

  const LSEENDMetadata& metadata() const { return metadata_; }
  const modelruntime::Model& network() const { return *model_; }

  // Runs the network on `input` (its state advances in place) and returns rows
  // warmupFrames ..< chunkSize of the probabilities, maxSpeakers values each.
  std::vector<float> predict(LSEENDInput& input);

 private:
  void checkFeatures() const;

  CompiledModel model_;
  LSEENDMetadata metadata_;
  std::mutex lock_;
};

// Rows `warmupFrames` ..< chunkSize of a [1, chunkSize, maxSpeakers] probability array, read
// with its row stride; empty when no row is left or there are no speaker columns. Throws
// LSEENDError(inferenceFailed) when the innermost stride is not 1.
std::vector<float> probabilityRows(const modelruntime::MultiArray& probs, int warmupFrames);

}  // namespace voxtrel
