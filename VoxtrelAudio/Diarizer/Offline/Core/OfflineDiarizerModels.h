#pragma once
// The networks and PLDA parameters of the offline pipeline, fetched from the diarizer repository
// (variant "offline") through the model hub and loaded. A plain value; the loaded models may be
// shared by several managers and threads (the runtime serialises each model's predictions).

#include <filesystem>
#include <optional>
#include <vector>

#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/ComputeUnits.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace voxtrel {

struct OfflineDiarizerModels {
  CompiledModel segmentationModel;
  // Always loaded for the CPU.
  CompiledModel fbankModel;
  CompiledModel embeddingModel;
  CompiledModel pldaRhoModel;
  // Between-speaker variance of each PLDA dimension.
  std::vector<double> pldaPsi;
  // Seconds spent fetching and loading all of the above.
  double compilationDuration = 0.0;

  static std::filesystem::path defaultModelsDirectory(const ModelHub& hub) {
    return hub.defaultModelsDirectory();
  }

  // Loads (fetching what the cache lacks) from `directory`, else the hub's default models root,
  // with `computeUnits` (default `all`; the filterbank always `cpuOnly`). Throws
  // OfflineDiarizationError (modelNotLoaded, or processingFailed for the PLDA parameters) and
  // the hub's and runtime's errors.
  static OfflineDiarizerModels load(ModelHub& hub,
                                    const std::optional<std::filesystem::path>& directory = {},
                                    std::optional<ComputeUnits> computeUnits = {},
                                    const ProgressHandler& progressHandler = {});
};

// The psi tensor of a "plda-parameters.json" text, widened to Double. Throws
// OfflineDiarizationError (processingFailed).
std::vector<double> parsePldaPsi(const std::string& text);

}  // namespace voxtrel
