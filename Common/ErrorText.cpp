/*
 * Renders the enumeration errors of the header as text and builds their shared base. `caseText`
 * joins the case name with each associated value as formatted by `render`. `errorText` uses that
 * text when the exception is an `EnumError` and falls back to `what()` otherwise. The
 * `exception_ptr` overload rethrows the exception to reach the same choice.
 */
#include "Common/ErrorText.h"

#include "Common/JsonWriter.h"

namespace mervane {

namespace {

// A labelled value becomes "label: value". Strings are wrapped in double quotes without escaping
// their contents, integers print in decimal, and doubles print in their shortest round-trip form,
// so 0.5 gives "0.5".
std::string render(const ErrorValue& value) {
  std::string text = value.label.empty() ? std::string() : value.label + ": ";
  if (const auto* s = std::get_if<std::string>(&value.value)) {
    text += '"' + *s + '"';
  } else if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    text += std::to_string(*i);
  } else {
    text += shortestDecimal(std::get<double>(value.value));
  }
  return text;
}

}  // namespace

std::string textAt(const ErrorValues& values, std::size_t index) {
  if (index >= values.size()) {
    return {};
  }
  // A number at the index gives empty text, the same as an index past the end.
  const auto* s = std::get_if<std::string>(&values[index].value);
  return s ? *s : std::string();
}

EnumError::EnumError(std::string_view caseName, ErrorValues values, const std::string& description)
    : std::runtime_error(description), caseName_(caseName), values_(std::move(values)) {}

std::string EnumError::caseText() const {
  if (values_.empty()) {
    return caseName_;
  }
  std::string text = caseName_ + "(";
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // Values are separated by ", " with none before the first, e.g. rangeError(index: 7, 0.5,
    // "x/y").
    text += (i ? ", " : "") + render(values_[i]);
  }
  return text + ")";
}

std::string errorText(const std::exception& error) {
  // The cast matches every ComponentError instantiation through their common EnumError base.
  if (const auto* own = dynamic_cast<const EnumError*>(&error)) {
    return own->caseText();
  }
  return error.what();
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace mervane
