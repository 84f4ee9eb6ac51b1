#pragma once
// White-space trimming of header values, markers and other short texts.

#include <string_view>

namespace mervane {

// `text` without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimWhitespace(std::string_view text);

}  // namespace mervane
