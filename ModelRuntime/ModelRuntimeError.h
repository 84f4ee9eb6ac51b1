#pragma once
// Errors of the model runtime. Load errors name the file, the line (0 when not line-bound) and the
// problem; prediction errors name the value or operation at fault.

#include "Common/ErrorText.h"

namespace modelruntime {

enum class ModelRuntimeErrorCase {
  loadFailed,             // file, line, problem
  unsupportedOperator,    // operator name, line, opset
  invalidInput,           // problem
  outputBackingRejected,  // output name, problem
  predictionFailed,       // operation name, problem
  compileFailed,          // package path, problem
};

std::string_view caseName(ModelRuntimeErrorCase code);
std::string describe(ModelRuntimeErrorCase code, const mervane::ErrorValues& values);

using ModelRuntimeError = mervane::ComponentError<ModelRuntimeErrorCase>;

// The error's texts joined by ": ", without its description's prefix.
std::string problemText(const ModelRuntimeError& error);

}  // namespace modelruntime
