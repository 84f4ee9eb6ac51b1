#pragma once
// The two networks of the voiceprint path, fetched from the `diarizer` repository into the model
// cache and loaded: the segmentation network, of which only the frame geometry is used, and the
// speaker-embedding network. A plain value; the loaded models may be shared between threads.
//
//   auto models = DiarizerModels::download(hub, {.ciVariableSet = std::getenv("CI") != nullptr});

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"

namespace voxtrel {

class ModelHub;

struct DiarizerModelsRequest {
  // The repository folder itself; its parent is the cache root. Default: the hub's models root.
  std::optional<std::filesystem::path> directory;
  // Default: `DiarizerModels::defaultConfiguration(ciVariableSet)`.
  std::optional<modelruntime::ModelConfiguration> configuration;
  ProgressHandler progressHandler;
  // Whether the "CI" environment variable is set; the program reads it once at start-up.
  bool ciVariableSet = false;
};

struct DiarizerModels {
  CompiledModel segmentationModel;
  CompiledModel embeddingModel;
  double compilationDuration = 0.0;  // seconds spent fetching and loading

  // {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}
  static std::set<std::string> requiredModelNames();

  // Compute units `all`, or `cpuAndNeuralEngine` under CI; low-precision accumulation allowed.
  static modelruntime::ModelConfiguration defaultConfiguration(bool ciVariableSet);

  // Loads both networks with recovery (a corrupt cache is fetched again once), with the default
  // download settings and the configuration's compute units. Throws the hub's and the runtime's
  // errors, and `DiarizerError::modelDownloadFailed` when a network is missing afterwards.
  static DiarizerModels download(ModelHub& hub, const DiarizerModelsRequest& request = {});
};

}  // namespace voxtrel
