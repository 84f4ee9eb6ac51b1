/*
 * Turns program text into tokens. next and peek pull tokens through a lookahead buffer filled by
 * scan, which skips spaces and // comments, counts lines and hands off to number, string,
 * identifier or punctuation scanning. Numbers are checked with parseNumber but kept as their
 * spelling. Every lexical fault throws a loadFailed ModelRuntimeError with the file name and line.
 */
#include "ModelRuntime/ProgramLexer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

bool isIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentChar(char c) {
  // '@', '.' and ':' also count, so a.b:c is one identifier; scanNumber uses this set to take in
  // letters such as x, e and p.
  return isIdentStart(c) || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == ':';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace

double parseNumber(const std::string& spelling, bool* ok) {
  *ok = true;
  // One sign is stripped, because from_chars rejects a leading '+'. It is applied at the end, so
  // -inf works.
  std::string_view body = spelling;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (body == "inf") {
    value = std::numeric_limits<double>::infinity();
  } else if (body == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    auto format = std::chars_format::general;
    // Hex format in from_chars takes no 0x prefix, so the prefix is cut here; "0x" alone is left
    // whole and fails.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      body.remove_prefix(2);
      format = std::chars_format::hex;
    }
    const auto [end, error] =
        std::from_chars(body.data(), body.data() + body.size(), value, format);
    if (error == std::errc::result_out_of_range) {
      // Beyond double, where from_chars sets no value: a long double still tells an overflow
      // (infinity) from an underflow (zero).
      long double wide = 0;
      std::from_chars(body.data(), body.data() + body.size(), wide, format);
      value = static_cast<double>(wide);
    } else if (error != std::errc() || end != body.data() + body.size() || body.empty()) {
      *ok = false;
      return 0;
    }
  }
  return negative ? -value : value;
}

ProgramLexer::ProgramLexer(std::string_view text, std::string fileName)
    : text_(text), fileName_(std::move(fileName)) {}

void ProgramLexer::fail(int line, const std::string& problem) const {
  throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed,
                          {fileName_, static_cast<std::int64_t>(line), problem});
}

const Token& ProgramLexer::peek(std::size_t ahead) {
  // Scans only tokens not yet buffered, so repeated peeks at the same depth do no work.
  while (buffered_ <= ahead) {
    lookahead_[buffered_++] = scan();
  }
  return lookahead_[ahead];
}

Token ProgramLexer::next() {
  // Ensures one buffered token, then shifts the rest down so index 0 stays the oldest.
  peek();
  Token token = std::move(lookahead_[0]);
  for (std::size_t k = 1; k < buffered_; ++k) {
    lookahead_[k - 1] = std::move(lookahead_[k]);
  }
  --buffered_;
  return token;
}

void ProgramLexer::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n') {
        ++pos_;
      }
    } else {
      return;
    }
  }
}

Token ProgramLexer::scan() {
  skipSpace();
  Token token;
  token.line = line_;
  // At end of text, a default Token stamped with the last line is returned, and every later scan
  // returns it again.
  if (pos_ >= text_.size()) {
    return token;
  }
  const char c = text_[pos_];
  // This check comes before numbers, because a leading '-' would otherwise start one.
  if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
    pos_ += 2;
    token.kind = Token::Kind::Punct;
    token.text = "->";
    return token;
  }
  // A sign alone starts a number, so -x fails as a malformed number instead of lexing as
  // punctuation.
  if (isDigit(c) || c == '-' || c == '+') {
    return scanNumber();
  }
  if (c == '"') {
    return scanString();
  }
  if (isIdentStart(c)) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) {
      ++pos_;
    }
    token.kind = Token::Kind::Identifier;
    token.text = std::string(text_.substr(start, pos_ - start));
    return token;
  }
  static constexpr std::string_view kPunct = "()[]{}<>,=;?";
  if (kPunct.find(c) != std::string_view::npos) {
    ++pos_;
    token.kind = Token::Kind::Punct;
    token.text = std::string(1, c);
    return token;
  }
  fail(line_, std::string("unexpected character '") + c + "'");
}

Token ProgramLexer::scanNumber() {
  Token token;
  token.kind = Token::Kind::Number;
  token.line = line_;
  const std::size_t start = pos_;
  if (text_[pos_] == '-' || text_[pos_] == '+') {
    ++pos_;
  }
  // Hex permits a sign after p, as in 0x1p-3; decimal permits one after e, as in 1e-3.
  bool hex = pos_ + 1 < text_.size() && text_[pos_] == '0' &&
             (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X');
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    const char previous = pos_ > start ? text_[pos_ - 1] : '\0';
    const bool exponentSign =
        (c == '+' || c == '-') &&
        (hex ? (previous == 'p' || previous == 'P') : (previous == 'e' || previous == 'E'));
    // Other identifier characters are consumed too, so 12ab reaches parseNumber whole and fails.
    if (isIdentChar(c) || exponentSign) {
      ++pos_;
    } else {
      break;
    }
  }
  token.text = std::string(text_.substr(start, pos_ - start));
  bool ok = false;
  // Only validity matters here, because the token keeps the spelling, not the value.
  parseNumber(token.text, &ok);
  if (!ok) {
    fail(line_, "malformed number '" + token.text + "'");
  }
  return token;
}

Token ProgramLexer::scanString() {
  Token token;
  token.kind = Token::Kind::String;
  token.line = line_;
  // Skips the opening quote, and token.line stays at the opening line so errors point there.
  ++pos_;
  while (true) {
    if (pos_ >= text_.size()) {
      fail(token.line, "unterminated string");
    }
    const char c = text_[pos_++];
    if (c == '"') {
      return token;
    }
    // Raw newlines are kept in the string but still advance line_.
    if (c == '\n') {
      ++line_;
    }
    if (c != '\\') {
      token.text += c;
      continue;
    }
    if (pos_ >= text_.size()) {
      fail(token.line, "unterminated string");
    }
    const char escaped = text_[pos_++];
    switch (escaped) {
      case 'n':
        token.text += '\n';
        break;
      case 't':
        token.text += '\t';
        break;
      case 'u': {
        if (pos_ + 4 > text_.size()) {
          fail(token.line, "bad \\u escape");
        }
        unsigned code = 0;
        const auto [end, error] =
            std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
        if (error != std::errc() || end != text_.data() + pos_ + 4) {
          fail(token.line, "bad \\u escape");
        }
        pos_ += 4;
        appendUtf8(token.text, code);
        break;
      }
      // Any other escaped character stands for itself, so backslash-quote gives a quote and a
      // doubled backslash gives one backslash.
      default:
        token.text += escaped;
    }
  }
}

}  // namespace modelruntime
