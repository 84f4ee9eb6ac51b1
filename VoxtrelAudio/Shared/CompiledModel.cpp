/*
 * Builds the runtime configuration that model loads use, with low-precision GPU accumulation
 * always on, and loads compiled models with it at the default thread count.
 */
#include "VoxtrelAudio/Shared/CompiledModel.h"

namespace voxtrel {

modelruntime::ModelConfiguration modelConfiguration(ComputeUnits units, int threadCount) {
  modelruntime::ModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.threadCount = threadCount;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

CompiledModel loadCompiledModel(const std::filesystem::path& modelPath, ComputeUnits units) {
  return modelruntime::Model::load(modelPath.string(), modelConfiguration(units));
}

}  // namespace voxtrel
