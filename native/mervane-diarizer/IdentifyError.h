#pragma once
// Errors of the identify mode's inputs that only show once the recording is open or its first
// voice is known.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace mervane::diarizer {

enum class IdentifyErrorCase {
  notVoiceprintWav,         // (path): not a 16 kHz mono 16-bit PCM WAV file with a 44-byte header
  referenceLengthMismatch,  // (name, values, expected): a reference of another length
};
std::string_view caseName(IdentifyErrorCase code);
std::string describe(IdentifyErrorCase code, const ErrorValues& values);
using IdentifyError = ComponentError<IdentifyErrorCase>;

}  // namespace mervane::diarizer
