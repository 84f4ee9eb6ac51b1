#pragma once
// What a model's dense products compute in, by its compute units. `cpuOnly` keeps fp32; the
// other units stand for the original platform's fp16 accelerators and allow bf16 operands with
// fp32 accumulation, where the CPU computes bf16 natively. Setting MERVANE_RUNTIME_FP32 (to
// anything but "0") keeps fp32 everywhere.

#include "ModelRuntime/Model.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

inline constexpr const char* kForceFp32Variable = "MERVANE_RUNTIME_FP32";

ProductPrecision productPrecision(ComputeUnits units, bool forceFp32, bool cpuHasBf16);
// From the environment and this CPU.
ProductPrecision productPrecision(ComputeUnits units);

}  // namespace modelruntime
