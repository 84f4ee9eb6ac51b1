/*
 * Parses the folder's model.mil, plans its first function with a two-thread pool and the planner's
 * default options, and returns each planned step's operator type in plan order.
 */
#include "ModelRuntime/Testing/PlannedSteps.h"

#include <fstream>
#include <iterator>

#include "ModelRuntime/Plan.h"

namespace modelruntime {

std::vector<std::string> plannedSteps(const std::string& folder) {
  std::ifstream file(folder + "/model.mil");
  const Program program =
      parseProgram(std::string(std::istreambuf_iterator<char>(file), {}), "model.mil");
  const OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool(2);
  const Plan plan =
      buildPlan({program.functions.at(0), folder, "model.mil"}, registry, pool, false, false);
  std::vector<std::string> steps;
  for (const PlannedStep& step : plan.steps) {
    steps.push_back(step.opType);
  }
  return steps;
}

}  // namespace modelruntime
