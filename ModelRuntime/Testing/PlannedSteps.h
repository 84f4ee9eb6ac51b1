#pragma once
// The operator of each step of the fp32 plan of a model folder's first function, in order: what
// tests of the planner's rewrites compare.

#include <string>
#include <vector>

namespace modelruntime {

std::vector<std::string> plannedSteps(const std::string& folder);

}  // namespace modelruntime
