#pragma once
// Checks that a program's execution reuses everything it allocated: the plan of the model folder
// runs three times on the same inputs and the heap allocations of the last run, made by any
// thread, are counted. Every input of the program must be given.

#include <cstdint>
#include <string>

#include "ModelRuntime/Model.h"

namespace modelruntime {

std::int64_t steadyStateAllocations(const std::string& folder, const NamedArrays& inputs);

}  // namespace modelruntime
