#pragma once
// Compact JSON text for the line protocols: no whitespace, members in the order they are
// written, "/" escaped as "\/", numbers in the shortest form that reads back to the same value
// (a float as a float, a double as a double). A non-finite number makes the whole document
// unencodable: `finish()` then gives nothing, so the caller drops the record.
// Not thread-safe; one writer builds one document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // Member name inside an object; the next value call gives its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(float number);
  JsonWriter& value(double number);
  JsonWriter& null();

  // Convenience for a member whose value is an array of floats.
  JsonWriter& value(const std::vector<float>& numbers);

  // A member only when the value is present: absent optionals are left out, never null.
  template <typename T>
  JsonWriter& optionalMember(std::string_view name, const std::optional<T>& member) {
    if (member) {
      key(name).value(*member);
    }
    return *this;
  }

  // The document, or nothing when a non-finite number was written or nesting is unbalanced.
  std::optional<std::string> finish() const;

 private:
  void separate();
  JsonWriter& close(char bracket);
  void appendEscaped(std::string_view text);

  std::string text_;
  std::vector<bool> needsComma_;
  bool afterKey_ = false;
  bool encodable_ = true;
};

// Shortest decimal text that reads back to the same value; empty for non-finite values.
std::string shortestDecimal(float number);
std::string shortestDecimal(double number);

}  // namespace mervane
