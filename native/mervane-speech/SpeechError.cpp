/*
 * Gives each recogniser failure case a fixed name and a message that ends with the first error
 * value. Each listed case returns inside the switch.
 */
#include "SpeechError.h"

namespace mervane::speech {

std::string_view caseName(SpeechErrorCase code) {
  switch (code) {
    case SpeechErrorCase::modelLoadFailed:
      return "modelLoadFailed";
    case SpeechErrorCase::decodingFailed:
      return "decodingFailed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string describe(SpeechErrorCase code, const ErrorValues& values) {
  switch (code) {
    case SpeechErrorCase::modelLoadFailed:
      return "The speech model could not be loaded: " + textAt(values, 0);
    case SpeechErrorCase::decodingFailed:
      return "The speech recogniser failed: " + textAt(values, 0);
  }
  return "unknown speech error";
}

}  // namespace mervane::speech
