#pragma once
// The expressions that read names out of accessibility texts, and the title test of Meet
// windows. Compiled once; a compiled expression is immutable and safe to share between threads.
// Texts are UTF-8; names longer than `maxNameCharacters` are not names.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::screen {

inline constexpr std::size_t maxNameCharacters = 60;

class Regex {
 public:
  // Throws ScreenError(invalidPattern) when `pattern` does not compile.
  explicit Regex(std::string_view pattern, bool caseInsensitive = true);

  bool matches(std::string_view text) const;
  // Capture group 1 of the first match, or nothing when there is no match or no such group.
  std::optional<std::string> firstGroup(std::string_view text) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// Case-insensitive expressions in the order given.
std::vector<Regex> regexes(std::span<const std::string_view> patterns);

// The first expression, in order, whose first match gives a trimmed group 1 of 1 to
// `maxNameCharacters` characters yields that name.
std::optional<std::string> firstCapture(std::string_view text, const std::vector<Regex>& regexes);

// Every expression the detection uses, compiled.
struct Patterns {
  Patterns();

  std::vector<Regex> speaker;     // active-speaker phrasings
  std::vector<Regex> roster;      // participant phrasings
  std::vector<Regex> meetAnchor;  // labels that name a Meet participant tile
  Regex meetTitle;                // window titles of Meet calls (case-sensitive)
};

}  // namespace mervane::screen
