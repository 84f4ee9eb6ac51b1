#include "VoxtrelAudio/Shared/CompiledModel.h"

namespace voxtrel {

modelruntime::ModelConfiguration modelConfiguration(ComputeUnits units) {
  modelruntime::ModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

CompiledModel loadCompiledModel(const std::filesystem::path& modelPath, ComputeUnits units) {
  return modelruntime::Model::load(modelPath.string(), modelConfiguration(units));
}

}  // namespace voxtrel
