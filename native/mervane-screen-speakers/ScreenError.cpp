/*
 * Gives each screen error case a stable name and a readable message; the invalidPattern message
 * puts the first value, the pattern, before the second, the compiler message.
 */
#include "ScreenError.h"

namespace mervane::screen {

std::string_view caseName(ScreenErrorCase code) {
  switch (code) {
    case ScreenErrorCase::invalidPattern:
      return "invalidPattern";
  }
  // Reached only for a value outside the enum, because the switch returns for every listed case.
  return "unknown";
}

std::string describe(ScreenErrorCase code, const ErrorValues& values) {
  switch (code) {
    case ScreenErrorCase::invalidPattern:
      return "Invalid pattern " + textAt(values, 0) + ": " + textAt(values, 1);
  }
  return "unknown";
}

}  // namespace mervane::screen
