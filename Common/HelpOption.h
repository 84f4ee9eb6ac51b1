#pragma once
// "--help" for programs whose protocol does not claim the argument.

#include <string_view>

namespace mervane {

// When "--help" is one of the arguments (after the program name), writes `usage` to standard
// error and returns true; the program then exits with status 0.
bool answerHelp(int argc, const char* const* argv, std::string_view usage);

}  // namespace mervane
