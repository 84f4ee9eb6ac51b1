#pragma once
// Text helpers of the detection: trimming, character counts and web-page class lists.
// UTF-8 throughout; pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::screen {

// Drops leading and trailing white space and line breaks, Unicode spaces included.
std::string trimmed(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// At most `count` user-perceived characters from the start of `text`.
std::string leadingCharacters(std::string_view text, std::size_t count);

// Class names joined with "."; "" when there are none.
std::string joinClasses(const std::vector<std::string>& names);

// Splits an HTML class attribute ("a  b\tc") into its names.
std::vector<std::string> splitClassAttribute(std::string_view attribute);

// Whole-name test: "." + classes + "." contains "." + name + ".".
bool hasClass(std::string_view classes, std::string_view name);

}  // namespace mervane::screen
