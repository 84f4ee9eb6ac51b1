#pragma once
// Option values that name nothing known and so fall back to a default. The run goes on with the
// default; each such value gets one standard-error line, so a typo does not pass unseen.

#include <string>
#include <vector>

#include "CommandLine.h"

namespace mervane::diarizer {

// One line per given option value that is not recognised, in the order of the usage text.
std::vector<std::string> optionFallbackNotes(const CommandLine& commandLine);

// The usage text for "--help", with the values each naming option accepts.
std::string usageText();

}  // namespace mervane::diarizer
