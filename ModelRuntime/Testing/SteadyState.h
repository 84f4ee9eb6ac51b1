#pragma once
// Checks that a program's execution reuses everything it allocated: the plan of the model folder
// runs three times on the same inputs and the heap allocations of the last run, made by any
// thread, are counted. Every input of the program must be given. Also runs a plan with its
// products in a chosen precision, whatever this CPU would get from the precision policy.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

std::int64_t steadyStateAllocations(const std::string& folder, const NamedArrays& inputs,
                                    ProductPrecision precision = ProductPrecision::fp32);

// The program's outputs by name, as floats.
std::map<std::string, std::vector<float>> runPlan(const std::string& folder,
                                                  const NamedArrays& inputs,
                                                  ProductPrecision precision);

}  // namespace modelruntime
