#pragma once
// Where the model runtime may run a network: `cpuOnly` 0, `cpuAndGPU` 1, `all` 2,
// `cpuAndNeuralEngine` 3, the numbers stored wherever a caller keeps the choice. The runtime's
// own enumeration, so a choice passes to it unchanged.

#include "ModelRuntime/Model.h"

namespace voxtrel {

using modelruntime::ComputeUnits;

}  // namespace voxtrel
