/*
 * Gives each identify error case a stable name and a readable message. The path or reference name
 * in the message comes from the first of the error's values.
 */
#include "IdentifyError.h"

namespace mervane::diarizer {

std::string_view caseName(IdentifyErrorCase code) {
  switch (code) {
    case IdentifyErrorCase::notVoiceprintWav:
      return "notVoiceprintWav";
    case IdentifyErrorCase::referenceLengthMismatch:
      return "referenceLengthMismatch";
  }
  // Reached only for a value outside the enum; both functions then return empty text.
  return {};
}

std::string describe(IdentifyErrorCase code, const ErrorValues& values) {
  switch (code) {
    case IdentifyErrorCase::notVoiceprintWav:
      return "Not a 16 kHz mono 16-bit PCM WAV file with a 44-byte header: " + textAt(values, 0);
    case IdentifyErrorCase::referenceLengthMismatch:
      return "Reference voiceprint " + textAt(values, 0) +
             " does not have the length of the recording's voiceprints";
  }
  return {};
}

}  // namespace mervane::diarizer
