#pragma once
// Where the model runtime may run a network. The numbers are those stored wherever a caller
// keeps the choice.

namespace voxtrel {

enum class ComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

}  // namespace voxtrel
