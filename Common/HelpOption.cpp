/*
 * Answers "--help" only when an argument after the program name equals it exactly; "--help=x" or
 * "-h" does not match.
 */
#include "Common/HelpOption.h"

#include <algorithm>
#include <iostream>

namespace mervane {

bool answerHelp(int argc, const char* const* argv, std::string_view usage) {
  if (std::find(argv + 1, argv + argc, std::string_view("--help")) == argv + argc) {
    return false;
  }
  std::cerr << usage;
  return true;
}

}  // namespace mervane
