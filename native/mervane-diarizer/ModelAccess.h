#pragma once
// What the program needs to reach the model cache and hub, read once from the process
// environment at start-up: the download settings and whether it runs under CI.

#include <memory>

#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"

namespace voxtrel {
class ModelHub;
}

namespace mervane::diarizer {

struct ModelAccess {
  voxtrel::DownloadEnvironment environment;
  bool ciVariableSet = false;  // "CI" set to any value

  static ModelAccess fromProcess();

  // A hub at the registry the environment names, with the default retry policy.
  std::unique_ptr<voxtrel::ModelHub> makeHub() const;
};

}  // namespace mervane::diarizer
