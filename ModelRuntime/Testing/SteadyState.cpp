/*
 * Builds a plan and an executor for a model folder's first function at a chosen product precision.
 * It then either counts the heap allocations of a warmed-up run or collects the outputs. PlanRun
 * owns every object the plan needs, and it copies the caller's arrays into the executor's input
 * buffers before each run.
 */
#include "ModelRuntime/Testing/SteadyState.h"

#include <fstream>
#include <sstream>

#include "ModelRuntime/Plan.h"
#include "ModelRuntime/Testing/AllocationCounter.h"

namespace modelruntime {

namespace {

Program readProgram(const std::string& folder) {
  std::ifstream file(folder + "/model.mil");
  std::stringstream text;
  text << file.rdbuf();
  return parseProgram(text.str(), "model.mil");
}

// The first function of the folder's program, planned and ready to run.
struct PlanRun {
  // Members are initialised in declaration order, so program, registry and pool exist before
  // buildPlan reads them, and plan exists before the executor is built from it. Reordering the
  // fields would break this.
  PlanRun(const std::string& folder, ProductPrecision precision)
      : program(readProgram(folder)),
        plan(buildPlan({program.functions.at(0), folder, "model.mil"}, registry, pool, false, false,
                       precision)),
        executor(plan, pool, false, false, precision) {}

  void run(const NamedArrays& inputs) {
    for (const PlannedInput& input : plan.inputs) {
      const MultiArray& array = inputs.at(input.name);
      const DType declared = plan.values[input.value].type.dtype;
      Tensor& tensor = executor.inputBuffer(input.value);
      // Buffers are resized to fp32 storage for any float type and int32 storage otherwise, and
      // the values are copied in. Only then is dtype set back to the declared type.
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

  Program program;
  OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool{3};
  Plan plan;
  Executor executor;
};

}  // namespace

std::int64_t steadyStateAllocations(const std::string& folder, const NamedArrays& inputs,
                                    ProductPrecision precision) {
  PlanRun run(folder, precision);
  std::int64_t before = 0;
  for (int repeat = 0; repeat < 3; ++repeat) {
    // before is reset at the start of each pass, so the difference counts only the third run. The
    // first two runs and PlanRun's construction are left out, so one-time allocations are not
    // counted.
    before = allocationCount();
    run.run(inputs);
  }
  return allocationCount() - before;
}

std::map<std::string, std::vector<float>> runPlan(const std::string& folder,
                                                  const NamedArrays& inputs,
                                                  ProductPrecision precision) {
  PlanRun run(folder, precision);
  run.run(inputs);
  std::map<std::string, std::vector<float>> outputs;
  for (const auto& [name, id] : run.plan.outputs) {
    const Tensor& value = run.executor.value(id);
    // operator[] creates the entry, so an output with no elements still appears, with an empty
    // vector.
    std::vector<float>& floats = outputs[name];
    for (std::int64_t k = 0; k < value.count(); ++k) {
      floats.push_back(value.floatAt(k));
    }
  }
  return outputs;
}

}  // namespace modelruntime
