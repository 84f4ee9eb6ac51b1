/*
 * Validates UTF-8 one sequence at a time. printableLine walks the text with utf8SequenceLength and
 * puts one U+FFFD in place of each invalid byte or control character.
 */
#include "Common/Utf8Text.h"

#include <cstdint>

namespace mervane {

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t codePoint = 0;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // Lead bytes above 0xF4 could only start code points past U+10FFFF.
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // This bounds check comes before any continuation byte is read, so a sequence cut off at the end
  // is invalid instead of being read out of range.
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // E0 80 80 decodes to 0, which is below 0x800, so it is overlong and rejected.
  return (codePoint < minimum || codePoint > 0x10FFFF || surrogate) ? 0 : length;
}

std::string printableLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7F;
    // C1 controls (U+0080 … U+009F) act as escapes on some terminals too.
    const bool c1Control =
        length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || control || c1Control) {
      line += kReplacementCharacter;
      // An invalid byte advances by one, so each bad byte gets its own U+FFFD and decoding resumes
      // at the next byte. A valid control sequence is replaced whole.
      i += length == 0 ? 1 : length;
    } else {
      line.append(text.substr(i, length));
      i += length;
    }
  }
  return line;
}

}  // namespace mervane
