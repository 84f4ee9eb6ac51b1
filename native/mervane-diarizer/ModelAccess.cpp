/*
 * Reads the model access settings from the process environment once, and turns them into a model
 * hub whose registry and downloads both follow that same download environment.
 */
#include "ModelAccess.h"

#include <cstdlib>

#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

ModelAccess ModelAccess::fromProcess() {
  // Only whether CI is set matters, so an empty value still counts as set.
  return {voxtrel::DownloadEnvironment::fromProcess(), std::getenv("CI") != nullptr};
}

std::unique_ptr<voxtrel::ModelHub> ModelAccess::makeHub() const {
  return std::make_unique<voxtrel::ModelHub>(
      voxtrel::ModelHubSettings{voxtrel::ModelRegistry::make(std::nullopt, environment),
                                environment, voxtrel::RetryPolicy{}, voxtrel::sleepSeconds});
}

}  // namespace mervane::diarizer
