#include "ModelRuntime/Testing/SteadyState.h"

#include <fstream>
#include <sstream>

#include "ModelRuntime/Plan.h"
#include "ModelRuntime/Testing/AllocationCounter.h"

namespace modelruntime {

std::int64_t steadyStateAllocations(const std::string& folder, const NamedArrays& inputs) {
  std::ifstream file(folder + "/model.mil");
  std::stringstream text;
  text << file.rdbuf();
  const Program program = parseProgram(text.str(), "model.mil");
  const OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool(3);
  const Plan plan =
      buildPlan({program.functions.at(0), folder, "model.mil"}, registry, pool, false);
  Executor executor(plan, pool, false, false);
  std::int64_t before = 0;
  for (int run = 0; run < 3; ++run) {
    before = allocationCount();
    for (const PlannedInput& input : plan.inputs) {
      const MultiArray& array = inputs.at(input.name);
      const DType declared = plan.values[input.value].type.dtype;
      Tensor& tensor = executor.inputBuffer(input.value);
      tensor.resize(isFloatType(declared) ? DType::Fp32 : DType::Int32,
                    Shape(array.shape().begin(), array.shape().end()));
      for (std::int64_t k = 0; k < array.count(); ++k) {
        tensor.isFloat() ? void(tensor.f[k] = array.floatAt(k))
                         : void(tensor.i[k] = array.intAt(k));
      }
      tensor.dtype = declared;
    }
    executor.run();
  }
  return allocationCount() - before;
}

}  // namespace modelruntime
