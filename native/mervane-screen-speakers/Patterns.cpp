#include "Patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include "ScreenError.h"
#include "Text.h"

namespace mervane::screen {

namespace {

// The call applications' label phrasings; they change with the applications' releases.
constexpr std::array<std::string_view, 3> speakerPatterns = {
    R"(^(.+?)[,\s]+(?:is\s+)?(?:currently\s+)?(?:speaking|talking)\b)",
    R"(^(.+?)[,\s]+active speaker\b)",
    R"(^(?:active speaker|now speaking|speaking)\s*[:,\-]\s*(.+)$)",
};

constexpr std::array<std::string_view, 3> rosterPatterns = {
    // Whole words only: "Control your music, videos, and more" names nobody.
    R"(^(.+?)(?:\s*\([^)]*\))?\s*,\s*(?:computer audio|telephone|audio|video|muted|unmuted)\b)",
    R"(^video of\s+(.+)$)",
    R"(^(.+?)'s video$)",
};

constexpr std::array<std::string_view, 1> meetAnchorPatterns = {
    R"(^More options for (.+)$)",
};

// The word Meet, or a meeting code such as "abc-defg-hij".
constexpr std::string_view meetTitlePattern = R"(\bMeet\b|\b[a-z]{3}-[a-z]{4}-[a-z]{3}\b)";

struct CompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

struct Regex::Code {
  ~Code() { pcre2_code_free(code); }
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern, bool caseInsensitive) {
  // Unicode-aware classes (\s, \b) as in the call applications' own labels; invalid UTF-8 in a
  // text simply does not match.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseInsensitive) {
    options |= PCRE2_CASELESS;
  }
  // Every line break ends a line, so "." never runs across one and no name holds one.
  const std::unique_ptr<pcre2_compile_context, CompileContextFree> context(
      pcre2_compile_context_create(nullptr));
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &errorCode, &errorOffset, context.get());
  if (code->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw ScreenError(ScreenErrorCase::invalidPattern,
                      {std::string(pattern), std::string(reinterpret_cast<char*>(message))});
  }
  code_ = std::move(code);
}

bool Regex::matches(std::string_view text) const {
  const MatchData match(code_->code);
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                     match.data, nullptr) > 0;
}

std::optional<std::string> Regex::firstGroup(std::string_view text) const {
  const MatchData match(code_->code);
  const int found = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                0, 0, match.data, nullptr);
  if (found < 2) {
    return std::nullopt;
  }
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.data);
  if (offsets[2] == PCRE2_UNSET) {
    return std::nullopt;
  }
  return std::string(text.substr(offsets[2], offsets[3] - offsets[2]));
}

std::vector<Regex> regexes(std::span<const std::string_view> patterns) {
  std::vector<Regex> compiled;
  compiled.reserve(patterns.size());
  for (const auto pattern : patterns) {
    compiled.emplace_back(pattern);
  }
  return compiled;
}

std::optional<std::string> firstCapture(std::string_view text, const std::vector<Regex>& regexes) {
  for (const auto& regex : regexes) {
    if (const auto group = regex.firstGroup(text)) {
      auto name = trimmed(*group);
      if (!name.empty() && characterCount(name) <= maxNameCharacters) {
        return name;
      }
    }
  }
  return std::nullopt;
}

Patterns::Patterns()
    : speaker(regexes(speakerPatterns)),
      roster(regexes(rosterPatterns)),
      meetAnchor(regexes(meetAnchorPatterns)),
      meetTitle(meetTitlePattern, false) {}

}  // namespace mervane::screen
