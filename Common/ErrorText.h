#pragma once
// Errors of the system's own enumerations. Each carries its case name, the case's associated
// values and a fixed description. `errorText` renders an error the way the programs report it:
// the case name followed by the associated values in parentheses, strings in double quotes
// (`noSpeechDetected`, `processingFailed("bad header")`, `failed(code: 3)`); any other exception
// gives its own description.
//
// A component declares its cases as an enum class plus two functions found by argument-dependent
// lookup, and names its error type with the template:
//
//   enum class SortformerErrorCase { modelLoadFailed, notInitialized };
//   std::string_view caseName(SortformerErrorCase);
//   std::string describe(SortformerErrorCase, const ErrorValues&);
//   using SortformerError = mervane::ComponentError<SortformerErrorCase>;
//
//   throw SortformerError(SortformerErrorCase::modelLoadFailed, {"no bundle"});

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mervane {

// One associated value; `label` is empty for an unlabelled value.
struct ErrorValue {
  ErrorValue(std::string text) : value(std::move(text)) {}
  ErrorValue(const char* text) : value(std::string(text)) {}
  ErrorValue(std::int64_t number) : value(number) {}
  ErrorValue(int number) : value(static_cast<std::int64_t>(number)) {}
  ErrorValue(double number) : value(number) {}
  ErrorValue(std::string name, ErrorValue inner) : label(std::move(name)), value(inner.value) {}

  std::string label;
  std::variant<std::string, std::int64_t, double> value;

  bool operator==(const ErrorValue&) const = default;
};
using ErrorValues = std::vector<ErrorValue>;

// Text of the associated value at `index` (empty when absent or not a string), for descriptions.
std::string textAt(const ErrorValues& values, std::size_t index);

class EnumError : public std::runtime_error {
 public:
  EnumError(std::string_view caseName, ErrorValues values, const std::string& description);

  const std::string& caseName() const { return caseName_; }
  const ErrorValues& values() const { return values_; }
  // Case name with its associated values, as the programs print it.
  std::string caseText() const;

 private:
  std::string caseName_;
  ErrorValues values_;
};

namespace detail {
// Outside the class so that argument-dependent lookup finds the component's functions.
template <typename Case>
std::string_view caseNameOf(Case code) {
  return caseName(code);
}
template <typename Case>
std::string descriptionOf(Case code, const ErrorValues& values) {
  return describe(code, values);
}
}  // namespace detail

template <typename Case>
class ComponentError : public EnumError {
 public:
  explicit ComponentError(Case code, ErrorValues values = {})
      : EnumError(detail::caseNameOf(code), values, detail::descriptionOf(code, values)),
        code_(code) {}

  Case code() const { return code_; }

 private:
  Case code_;
};

// The error text of Conventions: an enumeration's case text, else the exception's description.
std::string errorText(const std::exception& error);
// The same for an exception in flight (a non-standard exception gives "unknown error").
std::string errorText(const std::exception_ptr& error);

}  // namespace mervane
