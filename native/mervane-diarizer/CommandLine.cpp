#include "CommandLine.h"

#include <algorithm>
#include <charconv>

namespace mervane::diarizer {

namespace {

// Drops one leading "+" that the standard parsers do not accept; a second sign stays and fails.
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

bool looksDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string_view::npos &&
         text.find_first_of("0123456789") != std::string_view::npos;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, bool floating) {
  text = withoutPlus(text);
  if (floating ? !looksDecimal(text) : text.empty()) {
    return std::nullopt;
  }
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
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
  const auto at = std::find(arguments_.begin(), arguments_.end(), name);
  if (at == arguments_.end() || at + 1 == arguments_.end()) {
    return std::nullopt;
  }
  return *(at + 1);
}

bool CommandLine::flag(std::string_view name) const {
  return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

std::optional<std::int64_t> CommandLine::integer(std::string_view name) const {
  const auto text = value(name);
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
