#include "Text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <utility>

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

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One user-perceived character: an extended grapheme cluster, so that a letter with its
// combining marks or a joined emoji counts once. Bytes that are not UTF-8 belong to no character.
const pcre2_code* characterPattern() {
  static const std::unique_ptr<pcre2_code, CodeFree> code([] {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\X)"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
  }());
  return code.get();
}

// Byte offset just after the first `count` characters of `text`, and how many there were.
std::pair<std::size_t, std::size_t> characterEnd(std::string_view text, std::size_t count) {
  const auto* pattern = characterPattern();
  const std::unique_ptr<pcre2_match_data, MatchDataFree> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr));
  std::size_t end = 0;
  std::size_t seen = 0;
  while (seen < count && end < text.size() &&
         pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), end, 0,
                     match.get(), nullptr) > 0) {
    end = pcre2_get_ovector_pointer(match.get())[1];
    ++seen;
  }
  return {seen < count ? text.size() : end, seen};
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
  return characterEnd(text, text.size()).second;
}

std::string leadingCharacters(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, characterEnd(text, count).first));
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
