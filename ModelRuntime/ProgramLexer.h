#pragma once
// Tokens of the program text: identifiers (also keywords and dtype names), numbers (decimal,
// hexadecimal floats, inf/nan with a sign), strings with C-style escapes, and punctuation.

#include <string>
#include <string_view>

namespace modelruntime {

struct Token {
  enum class Kind { Identifier, Number, String, Punct, End };
  Kind kind = Kind::End;
  std::string text;  // the identifier, number spelling, unescaped string or punctuation
  int line = 1;
};

class ProgramLexer {
 public:
  ProgramLexer(std::string_view text, std::string fileName);

  const Token& peek(std::size_t ahead = 0);
  Token next();
  [[noreturn]] void fail(int line, const std::string& problem) const;
  const std::string& fileName() const { return fileName_; }

 private:
  Token scan();
  void skipSpace();
  Token scanNumber();
  Token scanString();

  std::string_view text_;
  std::string fileName_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Token lookahead_[3];
  std::size_t buffered_ = 0;
};

// Parses a number token's spelling (decimal, C99 hex float, inf, nan); throws on bad syntax.
double parseNumber(const std::string& spelling, bool* ok);

}  // namespace modelruntime
