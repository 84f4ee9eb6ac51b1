/*
 * Runs a built plan step by step over tensors held in plan-indexed buffers. Each step's input and
 * output pointers are bound once at construction, so a run only looks them up. Kernel steps call
 * their entry. cond and while_loop steps run nested blocks through the same bindings and pass
 * values through per-step carry tensors. Each write of outputs, carries or block inputs goes
 * through holding, which tracks the bytes held and aborts once they pass maxBytes_. Reusable steps
 * are skipped when the inputs they read compare bit for bit equal to the previous complete run's.
 */
#include <algorithm>
#include <cstring>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Plan.h"

namespace modelruntime {

namespace {

// Counts capacity, not size, so storage kept after a tensor shrinks still counts against the
// limit.
std::int64_t bytesOf(const Tensor& tensor) {
  return static_cast<std::int64_t>(tensor.f.capacity() * sizeof(float) +
                                   tensor.i.capacity() * sizeof(std::int32_t));
}

// Values may share a buffer; each buffer is counted once.
std::int64_t bytesOf(const std::vector<Tensor*>& tensors) {
  std::int64_t total = 0;
  for (auto it = tensors.begin(); it != tensors.end(); ++it) {
    // A pointer is counted only at its first occurrence: {a, b, a} adds a and b once each.
    if (std::find(tensors.begin(), it, *it) == it) {
      total += bytesOf(**it);
    }
  }
  return total;
}

template <typename T>
bool sameElements(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp is skipped for empty vectors, whose data() may be null.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Bit for bit, so that -0 and 0 or two NaNs are told apart as the kernels may tell them apart.
bool sameTensor(const Tensor& a, const Tensor& b) {
  // A list tensor never compares equal, so an input holding a list always counts as changed.
  return a.dtype == b.dtype && a.shape == b.shape && !a.list && !b.list && a.s == b.s &&
         sameElements(a.f, b.f) && sameElements(a.i, b.i);
}

}  // namespace

// buffers_ gets one tensor per plan buffer and previousInputs_ one per plan input. bind then walks
// the whole step tree once.
Executor::Executor(const Plan& plan, ThreadPool& pool, bool reference, bool roundFloat16,
                   ProductPrecision precision, std::int64_t maxBytes)
    : plan_(plan),
      pool_(pool),
      reference_(reference),
      roundFloat16_(roundFloat16),
      precision_(precision),
      maxBytes_(maxBytes),
      buffers_(plan.bufferCount),
      previousInputs_(plan.inputs.size()) {
  bind(plan.steps, "");
}

// Bindings are keyed by step address. Nested steps get the enclosing where text plus " > " as a
// prefix, so a failure reads like "while_loop (model.mil:12) > add (model.mil:14)".
void Executor::bind(const std::vector<PlannedStep>& steps, const std::string& enclosing) {
  for (const PlannedStep& step : steps) {
    Binding& binding = bindings_[&step];
    for (int id : step.inputs) {
      // A negative id stands for an absent optional input and binds to null.
      binding.inputs.push_back(id < 0 ? nullptr : &value(id));
    }
    for (int id : step.outputs) {
      binding.outputs.push_back(&buffers_[plan_.values[id].buffer]);
    }
    binding.where = enclosing + step.opType + " (model.mil:" + std::to_string(step.line) + ")";
    // Only control steps (those without an entry) get carry tensors, one per output. carried holds
    // their addresses so that holding can measure them.
    binding.carry.resize(step.entry ? 0 : step.outputs.size());
    for (Tensor& tensor : binding.carry) {
      binding.carried.push_back(&tensor);
    }
    for (const PlannedBlock& block : step.blocks) {
      std::vector<Tensor*> targets;
      for (int id : block.inputs) {
        // Each block input points at the buffer of the value that receives it, which setValues
        // fills before the block runs.
        targets.push_back(&buffers_[plan_.values[id].buffer]);
      }
      binding.blockInputs.push_back(std::move(targets));
      bind(block.steps, binding.where + " > ");
    }
  }
}

Tensor& Executor::inputBuffer(int id) {
  return buffers_[plan_.values[id].buffer];
}

// Constants live in the plan itself, never in buffers_.
const Tensor& Executor::value(int id) const {
  const PlannedValue& v = plan_.values[id];
  return v.constant ? *v.constant : buffers_[v.buffer];
}

template <typename Write>
void Executor::holding(const std::vector<Tensor*>& targets, const std::string& where,
                       Write&& write) {
  // Only the targets are measured, before and after the write, and heldBytes_ moves by the change.
  const std::int64_t before = bytesOf(targets);
  write();
  heldBytes_ += bytesOf(targets) - before;
  // On overrun, every buffer and carry is released before throwing.
  if (heldBytes_ > maxBytes_) {
    // The storage kept for the next run is given back, or that run would start over the limit.
    for (Tensor& buffer : buffers_) {
      buffer = Tensor{};
    }
    for (auto& entry : bindings_) {
      for (Tensor& tensor : entry.second.carry) {
        tensor = Tensor{};
      }
    }
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::predictionFailed,
        {where, "the prediction's values need more than " + std::to_string(maxBytes_) + " bytes"});
  }
}

void Executor::runStep(const PlannedStep& step, Binding& binding) {
  // The context is rebuilt for each step but shares the executor's scratch storage between steps.
  ExecContext context{pool_, scratch_, indexScratch_, reference_, precision_};
  try {
    if (step.entry) {
      holding(binding.outputs, binding.where, [&] {
        step.entry->run(binding.inputs, *step.attributes, binding.outputs, context);
        conformOutputs(step, binding);
      });
    } else {
      runControl(step, binding);
    }
  } catch (const ModelRuntimeError& error) {
    // A predictionFailed error keeps only its message (its second value) under this step's where
    // text. Any other ModelRuntimeError is rewrapped as predictionFailed with its what() text.
    if (error.code() == ModelRuntimeErrorCase::predictionFailed) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                              {binding.where, mervane::textAt(error.values(), 1)});
    }
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed, {binding.where, error.what()});
  }
}

void Executor::conformOutputs(const PlannedStep& step, Binding& binding) {
  for (std::size_t k = 0; k < step.outputs.size(); ++k) {
    Tensor& result = *binding.outputs[k];
    // Each output is first checked against its declared type. When roundFloat16_ is set, Fp16
    // results are then rounded so their floats hold only values a binary16 can represent.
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
    // bind covered every step, nested ones included, so the lookup always finds a binding.
    runStep(step, bindings_.find(&step)->second);
  }
}

void Executor::setValues(const std::vector<Tensor*>& targets, const std::vector<Tensor>& from,
                         const std::string& where) {
  // from must hold at least as many tensors as there are targets.
  holding(targets, where, [&] {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      *targets[k] = from[k];
    }
  });
}

// Values cross block boundaries through `carry`, never directly from buffer to buffer: a block
// output and the step's own result may share a buffer.
void Executor::runControl(const PlannedStep& step, Binding& binding) {
  // The condition must be a single non-string, non-list value, and any nonzero value counts as
  // true.
  auto isTrue = [&](int id) {
    const Tensor& flag = value(id);
    if (flag.count() != 1 || flag.dtype == DType::String || flag.list) {
      kernelFail(step.opType, "the condition must be one value");
    }
    return flag.floatAt(0) != 0;
  };
  std::vector<Tensor>& carry = binding.carry;
  // Copies the values with the given ids, in order, into carry, counting the bytes through
  // carried.
  auto take = [&](const std::vector<int>& ids) {
    holding(binding.carried, binding.where, [&] {
      for (std::size_t k = 0; k < ids.size(); ++k) {
        carry[k] = value(ids[k]);
      }
    });
  };
  if (step.opType == "cond") {
    // Block 0 runs when the condition is true and block 1 otherwise. The chosen block's outputs
    // become the step's results.
    const PlannedBlock& taken = step.blocks[isTrue(step.inputs[0]) ? 0 : 1];
    runSteps(taken.steps);
    take(taken.outputs);
  } else {
    const PlannedBlock& condition = step.blocks[0];
    const PlannedBlock& body = step.blocks[1];
    // The loop's inputs seed carry. Each iteration copies carry into the condition block's inputs
    // and stops when the condition is false. Otherwise it copies carry into the body's inputs and
    // takes the body's outputs as the next carry. A body that never clears the flag runs
    // kMaxIterations times before failing.
    take(step.inputs);
    for (std::int64_t iteration = 0;; ++iteration) {
      if (iteration >= kMaxIterations) {
        kernelFail("while_loop", "more than " + std::to_string(kMaxIterations) + " iterations");
      }
      setValues(binding.blockInputs[0], carry, binding.where);
      runSteps(condition.steps);
      if (!isTrue(condition.outputs[0])) {
        break;
      }
      setValues(binding.blockInputs[1], carry, binding.where);
      runSteps(body.steps);
      take(body.outputs);
    }
  }
  holding(binding.outputs, binding.where, [&] {
    for (std::size_t k = 0; k < binding.outputs.size(); ++k) {
      *binding.outputs[k] = carry[k];
    }
    conformOutputs(step, binding);
  });
}

void Executor::run() {
  // heldBytes_ starts from the storage already kept in buffers and carries by earlier runs, so
  // each run is charged for what it inherits.
  heldBytes_ = 0;
  for (const Tensor& buffer : buffers_) {
    heldBytes_ += bytesOf(buffer);
  }
  for (const auto& entry : bindings_) {
    for (const Tensor& tensor : entry.second.carry) {
      heldBytes_ += bytesOf(tensor);
    }
  }
  const std::uint64_t unchanged = unchangedInputs();
  // The flag stays false until every step has finished. After a throw, the next run treats every
  // compared input as changed.
  previousRunComplete_ = false;
  stepsRun_ = 0;
  for (const PlannedStep& step : plan_.steps) {
    // A step runs unless it is reusable and every input it reads is unchanged. With inputsRead
    // 0b101 and unchanged 0b001, bit 2 is left, so the step runs.
    if (!step.reusable || (step.inputsRead & ~unchanged) != 0) {
      runStep(step, bindings_.find(&step)->second);
      ++stepsRun_;
    }
  }
  previousRunComplete_ = true;
}

std::uint64_t Executor::unchangedInputs() {
  std::uint64_t unchanged = 0;
  for (std::size_t k = 0; k < plan_.inputs.size(); ++k) {
    // Bit k stands for plan input k, and only inputs marked in comparedInputs can be unchanged.
    const std::uint64_t bit = std::uint64_t{1} << k;
    if ((plan_.comparedInputs & bit) == 0) {
      continue;
    }
    const Tensor& now = value(plan_.inputs[k].value);
    // An input that differs, or any input after an incomplete run, is copied into previousInputs_
    // for the next comparison.
    if (previousRunComplete_ && sameTensor(now, previousInputs_[k])) {
      unchanged |= bit;
    } else {
      previousInputs_[k] = now;
    }
  }
  return unchanged;
}

}  // namespace modelruntime
