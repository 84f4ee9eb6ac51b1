/*
 * Loads the Nemotron 3 models of a configuration, either from a folder given on the command line
 * or through the model hub, always on all compute units with the given thread count.
 */
#include "NemotronLoading.h"

namespace mervane::diarizer {

std::shared_ptr<voxtrel::Nemotron3Models> loadNemotronModels(const CommandLine& commandLine,
                                                             const voxtrel::Nemotron3Config& config,
                                                             voxtrel::ModelHub& hub,
                                                             int threadCount) {
  // A given folder takes priority, and the hub is left unused on that path.
  if (const auto folder = commandLine.value("--nemotron-models")) {
    return voxtrel::Nemotron3Models::load(config, *folder, voxtrel::ComputeUnits::all, threadCount);
  }
  return voxtrel::Nemotron3Models::loadFromHuggingFace(hub, config, std::nullopt,
                                                       voxtrel::ComputeUnits::all, {}, threadCount);
}

}  // namespace mervane::diarizer
