/*
 * Trims ASCII white space from both ends by returning a narrower view of the caller's text; an
 * empty or all-blank text gives an empty view.
 */
#include "Common/TextTrim.h"

namespace mervane {

std::string_view trimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r\n";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

}  // namespace mervane
