#pragma once
// Loading the system's networks through the model runtime: every model is loaded with the
// caller's compute units and low-precision accumulation allowed, as each engine expects.
// `loadCompiledModel` is the loader the model hub is given (see ModelHub::loadModels).

#include <filesystem>
#include <memory>

#include "ModelRuntime/Model.h"
#include "VoxtrelAudio/Shared/ComputeUnits.h"

namespace voxtrel {

using CompiledModel = std::shared_ptr<modelruntime::Model>;

// `threadCount`: the runtime's worker threads, 0 for all hardware threads.
modelruntime::ModelConfiguration modelConfiguration(ComputeUnits units, int threadCount = 0);

// Loads a compiled `.mlmodelc` folder; throws the runtime's load error.
CompiledModel loadCompiledModel(const std::filesystem::path& modelPath, ComputeUnits units);

}  // namespace voxtrel
