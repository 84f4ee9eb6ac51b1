#include "Text.h"

#include <array>
#include <cstdint>

namespace mervane::screen {

namespace {

// Unicode white space and line breaks beyond ASCII, as UTF-8 sequences.
constexpr std::array<std::string_view, 20> wideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the white space at the start (front) or end (back) of `text`, 0 if none.
std::size_t spaceAt(std::string_view text, bool front) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(front ? text.front() : text.back())) {
    return 1;
  }
  for (const auto space : wideSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

bool continuesSequence(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string trimmed(std::string_view text) {
  while (const auto n = spaceAt(text, true)) {
    text.remove_prefix(n);
  }
  while (const auto n = spaceAt(text, false)) {
    text.remove_suffix(n);
  }
  return std::string(text);
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    count += continuesSequence(c) ? 0 : 1;
  }
  return count;
}

std::string leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!continuesSequence(text[i]) && seen++ == count) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

std::string joinClasses(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) {
      joined += '.';
    }
    joined += name;
  }
  return joined;
}

std::vector<std::string> splitClassAttribute(std::string_view attribute) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < attribute.size()) {
    if (isAsciiSpace(attribute[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < attribute.size() && !isAsciiSpace(attribute[end])) {
      ++end;
    }
    names.emplace_back(attribute.substr(start, end - start));
    start = end;
  }
  return names;
}

bool hasClass(std::string_view classes, std::string_view name) {
  const std::string haystack = "." + std::string(classes) + ".";
  return haystack.find("." + std::string(name) + ".") != std::string::npos;
}

}  // namespace mervane::screen
