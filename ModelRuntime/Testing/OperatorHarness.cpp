/*
 * Builds a model holding a single operator from named inputs and constants, runs it on the CPU and
 * returns each output's shape and values as floats. Each builder call adds a program variable to
 * the writer and an argument in call order, and inputs also add a feed array. run adds the op and
 * outputs to a copy of the writer, writes and loads the folder, predicts, and throws when a
 * repeated prediction still allocates memory.
 */
#include "ModelRuntime/Testing/OperatorHarness.h"

#include <stdexcept>

#include "ModelRuntime/Testing/SteadyState.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {

namespace {

// Only fp32 and fp16 become float arrays; every other dtype is fed as Int32, each value converted
// to int32.
MultiArray arrayOf(const HarnessTensor& t) {
  if (t.dtype == "fp32" || t.dtype == "fp16") {
    MultiArray array(t.shape, t.dtype == "fp16" ? ElementType::Float16 : ElementType::Float32);
    array.assignFloats(t.values);
    return array;
  }
  MultiArray array(t.shape, ElementType::Int32);
  std::vector<std::int32_t> ints(t.values.begin(), t.values.end());
  array.assignInts(ints);
  return array;
}

}  // namespace

OperatorHarness::OperatorHarness(std::string opType, std::string opset,
                                 ModelFolderWriter::TextVersion version)
    : opType_(std::move(opType)), writer_(version, std::move(opset)) {}

OperatorHarness& OperatorHarness::input(const std::string& name, HarnessTensor tensor) {
  // The "in_" prefix keeps input variables apart from the "c_" constants and from the argument
  // names they are bound to.
  const std::string variable = "in_" + name;
  writer_.input(variable, tensor.dtype, tensor.shape);
  feeds_[variable] = arrayOf(tensor);
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::inputs(const std::string& name,
                                         std::vector<HarnessTensor> tensors) {
  std::vector<std::string> names;
  for (const HarnessTensor& t : tensors) {
    // counter_ is shared across calls, so names stay unique when a name is reused: inputs("x", two
    // tensors) gives in_x0 and in_x1, and a later inputs("y", one tensor) gives in_y2.
    const std::string variable = "in_" + name + std::to_string(counter_++);
    writer_.input(variable, t.dtype, t.shape);
    feeds_[variable] = arrayOf(t);
    names.push_back(variable);
  }
  args_.emplace_back(name, names);
  return *this;
}

OperatorHarness& OperatorHarness::constant(const std::string& name, HarnessTensor tensor) {
  const std::string variable = "c_" + name;
  if (tensor.dtype == "fp32" || tensor.dtype == "fp16") {
    writer_.constant(variable, tensor.dtype, tensor.shape, tensor.values);
  } else {
    writer_.constantInts(variable, tensor.dtype, tensor.shape,
                         std::vector<std::int64_t>(tensor.values.begin(), tensor.values.end()));
  }
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::ints(const std::string& name, std::vector<std::int64_t> values) {
  const std::string variable = "c_" + name;
  // A rank-1 int32 constant whose length is the number of values.
  writer_.constantInts(variable, "int32", {static_cast<std::int64_t>(values.size())}, values);
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::intScalar(const std::string& name, std::int64_t value) {
  const std::string variable = "c_" + name;
  // An empty shape declares a rank-0 scalar.
  writer_.constantInts(variable, "int32", {}, {value});
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::floatScalar(const std::string& name, float value) {
  const std::string variable = "c_" + name;
  writer_.constant(variable, "fp32", {}, {value});
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::boolScalar(const std::string& name, bool value) {
  const std::string variable = "c_" + name;
  writer_.constantInts(variable, "bool", {}, {value ? 1 : 0});
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::bools(const std::string& name, std::vector<bool> values) {
  const std::string variable = "c_" + name;
  writer_.constantInts(variable, "bool", {static_cast<std::int64_t>(values.size())},
                       std::vector<std::int64_t>(values.begin(), values.end()));
  args_.emplace_back(name, variable);
  return *this;
}

OperatorHarness& OperatorHarness::text(const std::string& name, const std::string& value) {
  const std::string variable = "c_" + name;
  writer_.constantString(variable, value);
  args_.emplace_back(name, variable);
  return *this;
}

std::vector<HarnessResult> OperatorHarness::run(
    const std::vector<std::pair<std::string, int>>& outputs, bool referenceKernels) {
  // Outputs are named out0, out1, ... in the given order; each pair gives a dtype and a rank, and
  // every dimension is declared unknown, so {"fp32", 2} declares shape {-1, -1}.
  std::vector<ModelFolderWriter::Declared> declared;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    declared.push_back(
        {"out" + std::to_string(k), outputs[k].first,
         std::vector<std::int64_t>(static_cast<std::size_t>(outputs[k].second), -1)});
  }
  // Adding the op to a copy leaves writer_ unchanged, so run can be called again without
  // duplicating the op or its outputs.
  ModelFolderWriter writer = writer_;
  writer.op(opType_, declared, args_);
  for (const auto& d : declared) {
    writer.output(d.name);
  }
  TestFolder folder;
  const std::string path = folder.file("op.mlmodelc");
  writer.write(path);
  ModelConfiguration config;
  config.computeUnits = ComputeUnits::cpuOnly;  // operator results are checked in fp32
  config.threadCount = 2;
  config.referenceKernels = referenceKernels;
  auto model = Model::load(path, config);
  const NamedArrays results = model->predict(feeds_);
  // The same feeds are predicted repeatedly at the saved path; any nonzero allocation count is
  // treated as a failure of the operator.
  if (const std::int64_t repeated = steadyStateAllocations(path, feeds_); repeated != 0) {
    throw std::runtime_error(opType_ + " allocated memory " + std::to_string(repeated) +
                             " times in a repeated prediction");
  }
  std::vector<HarnessResult> values;
  for (const auto& d : declared) {
    // at throws std::out_of_range when the prediction lacks a declared output.
    const MultiArray& array = results.at(d.name);
    values.push_back({array.shape(), array.toFloats()});
  }
  return values;
}

// Only ModelRuntimeError is caught and turned into its code and message; other exceptions
// propagate, and a normal return gives nullopt.
std::optional<ThrownError> thrownBy(const std::function<void()>& run) {
  try {
    run();
  } catch (const ModelRuntimeError& error) {
    return ThrownError{error.code(), error.what()};
  }
  return std::nullopt;
}

}  // namespace modelruntime
