#pragma once
// Runs one operator through the whole runtime (program text, load, plan, predict) for operator
// tests: run-time inputs become function parameters, constant parameters become `const`
// statements, and every output is declared with its rank and unknown dimensions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace modelruntime {

struct HarnessTensor {
  std::string dtype = "fp32";  // fp32, fp16, int32 or bool
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // integers and bools as exact floats
};

struct HarnessResult {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class OperatorHarness {
 public:
  explicit OperatorHarness(
      std::string opType, std::string opset = "ios17",
      ModelFolderWriter::TextVersion version = ModelFolderWriter::TextVersion::v1_3);

  OperatorHarness& input(const std::string& name, HarnessTensor tensor);
  OperatorHarness& inputs(const std::string& name, std::vector<HarnessTensor> tensors);
  OperatorHarness& constant(const std::string& name, HarnessTensor tensor);
  OperatorHarness& ints(const std::string& name, std::vector<std::int64_t> values);
  OperatorHarness& intScalar(const std::string& name, std::int64_t value);
  OperatorHarness& floatScalar(const std::string& name, float value);
  OperatorHarness& boolScalar(const std::string& name, bool value);
  OperatorHarness& bools(const std::string& name, std::vector<bool> values);
  OperatorHarness& text(const std::string& name, const std::string& value);

  // Declares outputs by element type and rank, runs, and returns them in order. Also runs the
  // operation repeatedly and throws when a repeated run allocates memory.
  std::vector<HarnessResult> run(const std::vector<std::pair<std::string, int>>& outputs,
                                 bool referenceKernels = false);
  HarnessResult runOne(const std::string& dtype, int rank, bool referenceKernels = false) {
    return run({{dtype, rank}}, referenceKernels).at(0);
  }

 private:
  std::string opType_;
  ModelFolderWriter writer_;
  std::vector<ModelFolderWriter::Arg> args_;
  NamedArrays feeds_;
  int counter_ = 0;
};

// The runtime error a call throws (its case and text); nothing when it succeeds.
struct ThrownError {
  ModelRuntimeErrorCase code;
  std::string message;
};
std::optional<ThrownError> thrownBy(const std::function<void()>& run);

}  // namespace modelruntime
