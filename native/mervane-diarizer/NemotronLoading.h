#pragma once
// The Nemotron 3 models of a configuration, as every mode loads them: from the folder
// "--nemotron-models" names when given, else from the model hub; compute units "all".

#include <memory>

#include "CommandLine.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"

namespace mervane::diarizer {

// Throws the loader's and the hub's errors. `threadCount`: the runtime's threads, 0 for all.
std::shared_ptr<voxtrel::Nemotron3Models> loadNemotronModels(const CommandLine& commandLine,
                                                             const voxtrel::Nemotron3Config& config,
                                                             voxtrel::ModelHub& hub,
                                                             int threadCount = 0);

}  // namespace mervane::diarizer
