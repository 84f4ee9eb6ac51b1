/*
 * Builds compact JSON text step by step in one string. Every value, key and opening bracket first
 * calls `separate`, which keeps a stack with one comma flag per open container; a value that
 * directly follows its key gets no comma, and closing a container pops its flag. A non-finite
 * number, or a close with nothing open, marks the document unencodable instead of throwing.
 * `finish` also refuses a document with a container still open or a key without a value. Strings
 * pass through `appendEscaped`, which escapes JSON specials and control characters and repairs
 * invalid UTF-8.
 */
#include "Common/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>

#include "Common/Utf8Text.h"

namespace mervane {

namespace {

template <typename T>
std::string shortest(T number) {
  if (!std::isfinite(number)) {
    return {};
  }
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string shortestDecimal(float number) {
  return shortest(number);
}
std::string shortestDecimal(double number) {
  return shortest(number);
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level the stack is empty and nothing is separated. A new container starts with false,
  // so its first element gets no comma and sets the flag for every later one.
  if (!needsComma_.empty()) {
    if (needsComma_.back()) {
      text_ += ',';
    }
    needsComma_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  text_ += '{';
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  text_ += bracket;
  // A close with nothing open can never be balanced later, so it marks the document unencodable;
  // the bracket is still appended.
  if (needsComma_.empty()) {
    encodable_ = false;
  } else {
    needsComma_.pop_back();
  }
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  return close('}');
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  text_ += '[';
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  return close(']');
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendEscaped(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendEscaped(text);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(float number) {
  separate();
  if (!std::isfinite(number)) {
    encodable_ = false;
  }
  text_ += shortest(number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    encodable_ = false;
  }
  text_ += shortest(number);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  text_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<float>& numbers) {
  beginArray();
  for (float number : numbers) {
    value(number);
  }
  return endArray();
}

std::optional<std::string> JsonWriter::finish() const {
  // Text comes out only when every container was closed and the last key got its value.
  if (!encodable_ || !needsComma_.empty() || afterKey_) {
    return std::nullopt;
  }
  return text_;
}

void JsonWriter::appendEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  text_ += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above start a multibyte sequence. A valid sequence is copied unchanged; a
    // byte that starts no valid sequence is replaced by one U+FFFD and skipped alone, so "x\xC3y"
    // gives x, U+FFFD, y.
    if (c >= 0x80) {
      // Invalid UTF-8 becomes U+FFFD so that every line stays valid UTF-8.
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        text_ += kReplacementCharacter;
        ++i;
      } else {
        text_.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      case '/':
        text_ += "\\/";
        break;
      case '\b':
        text_ += "\\b";
        break;
      case '\f':
        text_ += "\\f";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\r':
        text_ += "\\r";
        break;
      case '\t':
        text_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          text_ += "\\u00";
          text_ += kHex[c >> 4];
          text_ += kHex[c & 0x0F];
        } else {
          text_ += static_cast<char>(c);
        }
    }
    ++i;
  }
  text_ += '"';
}

}  // namespace mervane
