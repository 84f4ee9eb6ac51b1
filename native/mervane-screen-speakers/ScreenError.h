#pragma once
// Errors of the screen speaker watcher.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace mervane::screen {

enum class ScreenErrorCase {
  invalidPattern,  // a built-in expression does not compile (pattern, compiler message)
};

std::string_view caseName(ScreenErrorCase code);
std::string describe(ScreenErrorCase code, const ErrorValues& values);

using ScreenError = ComponentError<ScreenErrorCase>;

}  // namespace mervane::screen
