#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Plan.h"

namespace modelruntime {

Executor::Executor(const Plan& plan, ThreadPool& pool, bool reference, bool roundFloat16)
    : plan_(plan),
      pool_(pool),
      reference_(reference),
      roundFloat16_(roundFloat16),
      buffers_(plan.bufferCount) {
  for (const PlannedStep& step : plan.steps) {
    std::vector<const Tensor*> inputs;
    for (int id : step.inputs) {
      inputs.push_back(id < 0 ? nullptr : &value(id));
    }
    std::vector<Tensor*> outputs;
    for (int id : step.outputs) {
      outputs.push_back(&buffers_[plan.values[id].buffer]);
    }
    stepWhere_.push_back(step.opType + " (model.mil:" + std::to_string(step.line) + ")");
    stepInputs_.push_back(std::move(inputs));
    stepOutputs_.push_back(std::move(outputs));
  }
}

Tensor& Executor::inputBuffer(int id) {
  return buffers_[plan_.values[id].buffer];
}

const Tensor& Executor::value(int id) const {
  const PlannedValue& v = plan_.values[id];
  return v.constant ? *v.constant : buffers_[v.buffer];
}

void Executor::runStep(const PlannedStep& step, std::span<const Tensor* const> inputs,
                       std::span<Tensor* const> outputs, const std::string& where) {
  ExecContext context{pool_, scratch_, reference_};
  try {
    if (step.entry) {
      step.entry->run(inputs, *step.attributes, outputs, context);
    } else {
      runControl(step, outputs, where);
    }
  } catch (const ModelRuntimeError& error) {
    if (error.code() == ModelRuntimeErrorCase::predictionFailed) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                              {where, mervane::textAt(error.values(), 1)});
    }
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed, {where, error.what()});
  }
  for (std::size_t k = 0; k < step.outputs.size(); ++k) {
    Tensor& result = *outputs[k];
    conformToDeclared(result, plan_.values[step.outputs[k]].type, where);
    if (roundFloat16_ && result.dtype == DType::Fp16) {
      for (float& v : result.f) {
        v = roundToHalf(v);
      }
    }
  }
}

void Executor::runBlock(const PlannedBlock& block, const std::string& where) {
  for (const PlannedStep& step : block.steps) {
    std::vector<const Tensor*> inputs;
    for (int id : step.inputs) {
      inputs.push_back(id < 0 ? nullptr : &value(id));
    }
    std::vector<Tensor*> outputs;
    for (int id : step.outputs) {
      outputs.push_back(&buffers_[plan_.values[id].buffer]);
    }
    runStep(step, inputs, outputs,
            where + " > " + step.opType + " (model.mil:" + std::to_string(step.line) + ")");
  }
}

void Executor::runControl(const PlannedStep& step, std::span<Tensor* const> outputs,
                          const std::string& where) {
  auto copyOut = [&](const std::vector<int>& from, std::span<Tensor* const> to) {
    std::vector<Tensor> values;
    for (int id : from) {
      values.push_back(value(id));
    }
    for (std::size_t k = 0; k < to.size(); ++k) {
      *to[k] = std::move(values[k]);
    }
  };
  if (step.opType == "cond") {
    const PlannedBlock& taken = step.blocks[value(step.inputs[0]).floatAt(0) != 0 ? 0 : 1];
    runBlock(taken, where);
    copyOut(taken.outputs, outputs);
    return;
  }
  const PlannedBlock& condition = step.blocks[0];
  const PlannedBlock& body = step.blocks[1];
  std::vector<Tensor> current;
  for (int id : step.inputs) {
    current.push_back(value(id));
  }
  for (std::int64_t iteration = 0;; ++iteration) {
    if (iteration >= kMaxIterations) {
      kernelFail("while_loop", "more than " + std::to_string(kMaxIterations) + " iterations");
    }
    for (std::size_t k = 0; k < current.size(); ++k) {
      buffers_[plan_.values[condition.inputs[k]].buffer] = current[k];
    }
    runBlock(condition, where);
    if (value(condition.outputs[0]).floatAt(0) == 0) {
      break;
    }
    for (std::size_t k = 0; k < current.size(); ++k) {
      buffers_[plan_.values[body.inputs[k]].buffer] = current[k];
    }
    runBlock(body, where);
    for (std::size_t k = 0; k < current.size(); ++k) {
      current[k] = value(body.outputs[k]);
    }
  }
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    *outputs[k] = std::move(current[k]);
  }
}

void Executor::run() {
  for (std::size_t s = 0; s < plan_.steps.size(); ++s) {
    runStep(plan_.steps[s], stepInputs_[s], stepOutputs_[s], stepWhere_[s]);
  }
}

}  // namespace modelruntime
