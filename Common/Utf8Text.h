#pragma once
// UTF-8 checks for text that leaves a program: JSON strings and diagnostic lines must be valid
// UTF-8 whatever bytes a file name or a corrupt file put into them.

#include <cstddef>
#include <string>
#include <string_view>

namespace mervane {

// Length of the valid UTF-8 sequence starting at text[i] (1 for ASCII), or 0 when it is not
// valid (a stray continuation byte, an overlong form, a surrogate, a truncated sequence).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// The U+FFFD replacement character in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `text` as one printable line: invalid UTF-8 and control characters (line breaks, escape
// sequences) become U+FFFD; tabs stay.
std::string printableLine(std::string_view text);

}  // namespace mervane
