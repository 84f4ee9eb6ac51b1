#pragma once
// Look-up of the diarizer's arguments. Options are looked up, not parsed in order: a value option
// is the argument right after the first argument equal to its name (the program name counts, the
// value is never checked against other option names); a flag is present when any argument equals
// it. A value that does not parse as the requested type counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::diarizer {

// Optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// A complete C-locale floating-point number: optional sign, digits, optional fraction and
// exponent; no spaces, no infinity or NaN names.
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  CommandLine(int argc, const char* const* argv) : arguments_(argv, argv + argc) {}

  std::optional<std::string> value(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> doubleValue(std::string_view name) const;
  std::optional<float> floatValue(std::string_view name) const;

  // A copy whose value of `name` (the one `value` finds) is `text`; unchanged when it has none.
  CommandLine withValue(std::string_view name, std::string text) const;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace mervane::diarizer
