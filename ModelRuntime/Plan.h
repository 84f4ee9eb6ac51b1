#pragma once
// The execution plan of one program function, made once at load: every value with its declared
// type, constants (const, decompressed weights and folded operations), the steps in program
// order with parsed attributes, and a buffer for every run-time value, shared by values whose
// lifetimes do not overlap. The plan is immutable; `Executor` holds the per-model buffers.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime/ProgramText.h"
#include "ModelRuntime/operators/OperatorRegistry.h"

namespace modelruntime {

struct PlannedValue {
  std::string name;
  TypeSpec type;
  std::shared_ptr<const Tensor> constant;
  int buffer = -1;
};

struct PlannedStep;

// A nested block of cond or while_loop: its inputs, steps and outputs (value ids).
struct PlannedBlock {
  std::vector<int> inputs;
  std::vector<PlannedStep> steps;
  std::vector<int> outputs;
};

struct PlannedStep {
  const OperatorEntry* entry = nullptr;  // null for cond and while_loop, run by the executor
  std::vector<PlannedBlock> blocks;
  std::unique_ptr<Attributes> attributes;
  std::vector<int> inputs;  // value ids, -1 for an absent optional input
  std::vector<int> outputs;
  std::string opType;
  int line = 0;
  // The program inputs (bit k: plan input k) the step's results depend on, and whether a run may
  // keep its results from the previous run when those inputs are unchanged.
  std::uint64_t inputsRead = 0;
  bool reusable = false;
};

struct PlannedInput {
  std::string name;
  int value = -1;
  std::optional<float> defaultValue;
  bool isState = false;  // a state: read and written in place, kept for the whole run
};

struct Plan {
  std::vector<PlannedValue> values;
  std::vector<PlannedStep> steps;
  std::vector<PlannedInput> inputs;
  std::vector<std::pair<std::string, int>> outputs;
  int bufferCount = 0;
  // The inputs a run compares with the previous run's, to skip the reusable steps that read
  // only unchanged ones (for example the filterbank trunk of an embedding network called once
  // per speaker of the same window). Their results keep buffers of their own.
  std::uint64_t comparedInputs = 0;
};

struct PlanSource {
  const Function& function;
  std::string folder;   // the model folder, for @model_path
  std::string milPath;  // for error messages
};

// `roundFloat16`: operations folded at load round their fp16 results, as the executor does.
Plan buildPlan(const PlanSource& source, const OperatorRegistry& registry, ThreadPool& pool,
               bool reference, bool roundFloat16 = false,
               ProductPrecision precision = ProductPrecision::fp32);

// Checks a computed tensor against its declared type and takes the declared element type.
void conformToDeclared(Tensor& tensor, const TypeSpec& declared, const std::string& where);

class Executor {
 public:
  // `maxBytes`: what the values of one prediction may hold in all; more fails the prediction.
  Executor(const Plan& plan, ThreadPool& pool, bool reference, bool roundFloat16,
           ProductPrecision precision = ProductPrecision::fp32,
           std::int64_t maxBytes = std::numeric_limits<std::int64_t>::max());

  // The buffer a program input is written into before `run`.
  Tensor& inputBuffer(int value);
  void run();
  // A while_loop stops with an error after this many iterations.
  static constexpr std::int64_t kMaxIterations = 10'000'000;
  const Tensor& value(int id) const;
  // Top-level steps the last run ran; the others kept their results from the run before.
  std::int64_t stepsRun() const { return stepsRun_; }

 private:
  // What a step reads and writes, worked out once; `carry` holds the values a cond or
  // while_loop passes between its blocks, kept so that repeated runs reuse their storage.
  struct Binding {
    std::vector<const Tensor*> inputs;
    std::vector<Tensor*> outputs;
    std::string where;
    std::vector<Tensor> carry;
    std::vector<Tensor*> carried;                   // the elements of `carry`
    std::vector<std::vector<Tensor*>> blockInputs;  // per block, where its inputs are written
  };

  void bind(const std::vector<PlannedStep>& steps, const std::string& enclosing);
  void runSteps(const std::vector<PlannedStep>& steps);
  void runStep(const PlannedStep& step, Binding& binding);
  void runControl(const PlannedStep& step, Binding& binding);
  // Checks the step's results against their declared types (rounding fp16 results if asked).
  void conformOutputs(const PlannedStep& step, Binding& binding);
  void setValues(const std::vector<Tensor*>& targets, const std::vector<Tensor>& from,
                 const std::string& where);
  // Runs `write`, which changes `targets`, and counts their change of size against the limit.
  template <typename Write>
  void holding(const std::vector<Tensor*>& targets, const std::string& where, Write&& write);

  // Which compared inputs hold what they held in the previous run, which then completed; the
  // inputs of the run are kept for the next comparison.
  std::uint64_t unchangedInputs();

  const Plan& plan_;
  ThreadPool& pool_;
  bool reference_;
  bool roundFloat16_;
  ProductPrecision precision_;
  std::int64_t maxBytes_;
  std::int64_t heldBytes_ = 0;
  std::vector<Tensor> buffers_;
  std::vector<float> scratch_;
  std::vector<std::int64_t> indexScratch_;
  std::map<const PlannedStep*, Binding> bindings_;
  std::vector<Tensor> previousInputs_;  // by plan input, for the compared ones
  bool previousRunComplete_ = false;
  std::int64_t stepsRun_ = 0;
};

}  // namespace modelruntime
