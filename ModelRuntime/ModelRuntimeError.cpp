/*
 * Turns runtime error cases into names and readable messages. caseName gives each case's
 * identifier. describe builds the message from the error's positional values, and problemText
 * joins only the string values. Line numbers are held as integer values, and lineText renders them
 * as a ":N" suffix only when they are positive.
 */
#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

using mervane::textAt;

// Values outside the enumerators fall through the switch to "unknown".
std::string_view caseName(ModelRuntimeErrorCase code) {
  switch (code) {
    case ModelRuntimeErrorCase::loadFailed:
      return "loadFailed";
    case ModelRuntimeErrorCase::unsupportedOperator:
      return "unsupportedOperator";
    case ModelRuntimeErrorCase::invalidInput:
      return "invalidInput";
    case ModelRuntimeErrorCase::outputBackingRejected:
      return "outputBackingRejected";
    case ModelRuntimeErrorCase::predictionFailed:
      return "predictionFailed";
    case ModelRuntimeErrorCase::compileFailed:
      return "compileFailed";
  }
  return "unknown";
}

namespace {

std::string lineText(const mervane::ErrorValues& values, std::size_t index) {
  if (index >= values.size()) {
    return {};
  }
  const auto* line = std::get_if<std::int64_t>(&values[index].value);
  return (line && *line > 0) ? ":" + std::to_string(*line) : std::string();
}

}  // namespace

// Positions follow the case comments in the header. For example, unsupportedOperator with
// frobnicate, 4 and ios17 gives "Unsupported operator: frobnicate (model.mil:4, opset ios17)". An
// empty opset drops the ", opset" part.
std::string describe(ModelRuntimeErrorCase code, const mervane::ErrorValues& values) {
  switch (code) {
    case ModelRuntimeErrorCase::loadFailed:
      return "Model load failed: " + textAt(values, 0) + lineText(values, 1) + ": " +
             textAt(values, 2);
    case ModelRuntimeErrorCase::unsupportedOperator:
      return "Unsupported operator: " + textAt(values, 0) + " (model.mil" + lineText(values, 1) +
             (textAt(values, 2).empty() ? "" : ", opset " + textAt(values, 2)) + ")";
    case ModelRuntimeErrorCase::invalidInput:
      return "Invalid input: " + textAt(values, 0);
    case ModelRuntimeErrorCase::outputBackingRejected:
      return "Output backing rejected: " + textAt(values, 0) + ": " + textAt(values, 1);
    case ModelRuntimeErrorCase::predictionFailed:
      return "Prediction failed: " + textAt(values, 0) + ": " + textAt(values, 1);
    case ModelRuntimeErrorCase::compileFailed:
      return "Model compile failed: " + textAt(values, 0) + ": " + textAt(values, 1);
  }
  return "Model runtime error";
}

// Integer values such as line numbers are skipped, so model.mil, 4, unknown value 'q' gives
// "model.mil: unknown value 'q'".
std::string problemText(const ModelRuntimeError& error) {
  std::string text;
  for (const mervane::ErrorValue& value : error.values()) {
    if (const auto* part = std::get_if<std::string>(&value.value)) {
      text += (text.empty() ? "" : ": ") + *part;
    }
  }
  return text;
}

}  // namespace modelruntime
