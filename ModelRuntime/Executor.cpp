#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Plan.h"

namespace modelruntime {

Executor::Executor(const Plan& plan, ThreadPool& pool, bool reference, bool roundFloat16,
                   ProductPrecision precision)
    : plan_(plan),
      pool_(pool),
      reference_(reference),
      roundFloat16_(roundFloat16),
      precision_(precision),
      buffers_(plan.bufferCount) {
  bind(plan.steps, "");
}

void Executor::bind(const std::vector<PlannedStep>& steps, const std::string& enclosing) {
  for (const PlannedStep& step : steps) {
    Binding& binding = bindings_[&step];
    for (int id : step.inputs) {
      binding.inputs.push_back(id < 0 ? nullptr : &value(id));
    }
    for (int id : step.outputs) {
      binding.outputs.push_back(&buffers_[plan_.values[id].buffer]);
    }
    binding.where = enclosing + step.opType + " (model.mil:" + std::to_string(step.line) + ")";
    binding.carry.resize(step.entry ? 0 : step.outputs.size());
    for (const PlannedBlock& block : step.blocks) {
      bind(block.steps, binding.where + " > ");
    }
  }
}

Tensor& Executor::inputBuffer(int id) {
  return buffers_[plan_.values[id].buffer];
}

const Tensor& Executor::value(int id) const {
  const PlannedValue& v = plan_.values[id];
  return v.constant ? *v.constant : buffers_[v.buffer];
}

void Executor::runStep(const PlannedStep& step, Binding& binding) {
  ExecContext context{pool_, scratch_, indexScratch_, reference_, precision_};
  try {
    if (step.entry) {
      step.entry->run(binding.inputs, *step.attributes, binding.outputs, context);
    } else {
      runControl(step, binding);
    }
  } catch (const ModelRuntimeError& error) {
    if (error.code() == ModelRuntimeErrorCase::predictionFailed) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                              {binding.where, mervane::textAt(error.values(), 1)});
    }
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed, {binding.where, error.what()});
  }
  for (std::size_t k = 0; k < step.outputs.size(); ++k) {
    Tensor& result = *binding.outputs[k];
    conformToDeclared(result, plan_.values[step.outputs[k]].type, binding.where);
    if (roundFloat16_ && result.dtype == DType::Fp16) {
      for (float& v : result.f) {
        v = roundToHalf(v);
      }
    }
  }
}

void Executor::runSteps(const std::vector<PlannedStep>& steps) {
  for (const PlannedStep& step : steps) {
    runStep(step, bindings_.find(&step)->second);
  }
}

void Executor::setValues(const std::vector<int>& ids, const std::vector<Tensor>& from) {
  for (std::size_t k = 0; k < ids.size(); ++k) {
    buffers_[plan_.values[ids[k]].buffer] = from[k];
  }
}

// Values cross block boundaries through `carry`, never directly from buffer to buffer: a block
// output and the step's own result may share a buffer.
void Executor::runControl(const PlannedStep& step, Binding& binding) {
  auto isTrue = [&](int id) {
    const Tensor& flag = value(id);
    if (flag.count() != 1 || flag.dtype == DType::String || flag.list) {
      kernelFail(step.opType, "the condition must be one value");
    }
    return flag.floatAt(0) != 0;
  };
  std::vector<Tensor>& carry = binding.carry;
  auto take = [&](const std::vector<int>& ids) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      carry[k] = value(ids[k]);
    }
  };
  if (step.opType == "cond") {
    const PlannedBlock& taken = step.blocks[isTrue(step.inputs[0]) ? 0 : 1];
    runSteps(taken.steps);
    take(taken.outputs);
  } else {
    const PlannedBlock& condition = step.blocks[0];
    const PlannedBlock& body = step.blocks[1];
    take(step.inputs);
    for (std::int64_t iteration = 0;; ++iteration) {
      if (iteration >= kMaxIterations) {
        kernelFail("while_loop", "more than " + std::to_string(kMaxIterations) + " iterations");
      }
      setValues(condition.inputs, carry);
      runSteps(condition.steps);
      if (!isTrue(condition.outputs[0])) {
        break;
      }
      setValues(body.inputs, carry);
      runSteps(body.steps);
      take(body.outputs);
    }
  }
  for (std::size_t k = 0; k < binding.outputs.size(); ++k) {
    *binding.outputs[k] = carry[k];
  }
}

void Executor::run() {
  runSteps(plan_.steps);
}

}  // namespace modelruntime
