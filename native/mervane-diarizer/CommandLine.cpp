/*
 * Parses numbers strictly with std::from_chars after removing one leading "+". Decimal text is
 * screened first, so names such as "inf" or "nan" never parse. An argument is found by exact match
 * in the stored list, and the argument after it is the value. Text that fails to parse yields
 * nullopt, just like a missing option.
 */
#include "CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace mervane::diarizer {

namespace {

// Drops one leading "+" that the standard parsers do not accept; a second sign stays and fails.
std::string_view withoutPlus(std::string_view text) {
  // Examples: "+5" becomes "5". "++5" and "+-5" keep their "+", so from_chars stops at once and
  // the parse fails. A lone "+" is too short to strip and also fails.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

// Only digits, ".", "e", "E" and signs may appear, and at least one digit is required. This
// rejects "inf", "nan", hex forms and spaces, and also "." or "e" alone.
bool looksDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string_view::npos &&
         text.find_first_of("0123456789") != std::string_view::npos;
}

// A number too small for the type reads as the nearest value, as it does for any other
// rounding; one too large would be infinite and counts as unparsable.
template <typename T>
std::optional<T> underflowed(std::string_view text) {
  // strtof and strtod need a null-terminated string, which a string_view does not guarantee.
  const std::string terminated(text);
  T value{};
  if constexpr (std::is_same_v<T, float>) {
    value = std::strtof(terminated.c_str(), nullptr);
  } else {
    value = std::strtod(terminated.c_str(), nullptr);
  }
  // Example for double: from_chars calls "1e-400" out of range, but strtod returns a finite value
  // near zero, which is accepted. "1e400" gives infinity and is rejected.
  return std::isfinite(value) ? std::optional<T>(value) : std::nullopt;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, bool floating) {
  text = withoutPlus(text);
  // Integers skip the screen. from_chars for int64 accepts only an optional "-" followed by
  // digits.
  if (floating ? !looksDecimal(text) : text.empty()) {
    return std::nullopt;
  }
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12abc" or "1.5x" fail instead of reading a prefix.
  if (result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  if constexpr (std::is_floating_point_v<T>) {
    // Only floating types take this path. An integer out of range, such as "9223372036854775808",
    // falls through and fails below.
    if (result.ec == std::errc::result_out_of_range) {
      return underflowed<T>(text);
    }
  }
  if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
  return parseNumber<std::int64_t>(text, false);
}
std::optional<double> parseDouble(std::string_view text) {
  return parseNumber<double>(text, true);
}
std::optional<float> parseFloat(std::string_view text) {
  return parseNumber<float>(text, true);
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
  // Only the first match counts. Index 0, the program name, is searched too.
  const auto at = std::find(arguments_.begin(), arguments_.end(), name);
  // A name that is the last argument has no value and counts as absent.
  if (at == arguments_.end() || at + 1 == arguments_.end()) {
    return std::nullopt;
  }
  return *(at + 1);
}

bool CommandLine::flag(std::string_view name) const {
  return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

CommandLine CommandLine::withValue(std::string_view name, std::string text) const {
  CommandLine changed = *this;
  const auto at = std::find(changed.arguments_.begin(), changed.arguments_.end(), name);
  // The same condition as in `value`, so the copy changes exactly the argument `value` would
  // return.
  if (at != changed.arguments_.end() && at + 1 != changed.arguments_.end()) {
    *(at + 1) = std::move(text);
  }
  return changed;
}

std::optional<std::int64_t> CommandLine::integer(std::string_view name) const {
  const auto text = value(name);
  // Absent and unparsable text both give nullopt.
  return text ? parseInteger(*text) : std::nullopt;
}

std::optional<double> CommandLine::doubleValue(std::string_view name) const {
  const auto text = value(name);
  return text ? parseDouble(*text) : std::nullopt;
}

std::optional<float> CommandLine::floatValue(std::string_view name) const {
  const auto text = value(name);
  return text ? parseFloat(*text) : std::nullopt;
}

}  // namespace mervane::diarizer
