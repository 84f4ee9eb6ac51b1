/*
 * Fetches and loads the two diarizer networks through a `ModelHub`. `download` builds a request
 * for the diarizer repository from the fixed name set. It takes the compute units from the
 * caller's configuration or from the CI-dependent default. It then accepts the result only when
 * both named models came back and test true. The reported duration covers both fetching and
 * loading.
 */
#include "VoxtrelAudio/Diarizer/Core/DiarizerModels.h"

#include <chrono>

#include "VoxtrelAudio/Diarizer/Core/DiarizerError.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace voxtrel {

std::set<std::string> DiarizerModels::requiredModelNames() {
  return {std::string(ModelNames::Diarizer::kSegmentation),
          std::string(ModelNames::Diarizer::kEmbedding)};
}

modelruntime::ModelConfiguration DiarizerModels::defaultConfiguration(bool ciVariableSet) {
  // Under CI the units are limited to CPU plus neural engine; otherwise every unit is allowed.
  return modelConfiguration(ciVariableSet ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all);
}

DiarizerModels DiarizerModels::download(ModelHub& hub, const DiarizerModelsRequest& request) {
  const Logger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto started = std::chrono::steady_clock::now();

  ModelRequest load;
  load.repo = Repo::diarizer;
  const auto names = requiredModelNames();
  load.modelNames.assign(names.begin(), names.end());
  if (request.directory) {
    // The request names the repository folder itself while the hub takes the cache root, so only
    // the parent is passed on.
    load.directory = request.directory->parent_path();
  }
  // An explicit configuration wins over the default, and only its compute units reach the hub.
  load.computeUnits =
      request.configuration.value_or(defaultConfiguration(request.ciVariableSet)).computeUnits;
  load.progressHandler = request.progressHandler;

  const auto models = hub.loadModelsWithRecovery<CompiledModel>(load, loadCompiledModel);
  const auto segmentation = models.find(std::string(ModelNames::Diarizer::kSegmentation));
  const auto embedding = models.find(std::string(ModelNames::Diarizer::kEmbedding));
  // A missing entry, or a model that tests false, ends in `modelDownloadFailed` instead of being
  // returned.
  if (segmentation == models.end() || embedding == models.end() || !segmentation->second ||
      !embedding->second) {
    throw DiarizerError(DiarizerErrorCase::modelDownloadFailed);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return {segmentation->second, embedding->second, elapsed.count()};
}

}  // namespace voxtrel
