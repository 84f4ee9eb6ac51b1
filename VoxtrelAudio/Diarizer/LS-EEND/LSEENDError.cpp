/*
 * Gives each LS-EEND error case its name and its description: the three cases built with text
 * describe themselves by their first value, and notInitialized by a fixed hint to call
 * initialize().
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"

namespace voxtrel {

std::string_view caseName(LSEENDErrorCase code) {
  switch (code) {
    case LSEENDErrorCase::initializationFailed:
      return "initializationFailed";
    case LSEENDErrorCase::inferenceFailed:
      return "inferenceFailed";
    case LSEENDErrorCase::invalidInputSize:
      return "invalidInputSize";
    case LSEENDErrorCase::notInitialized:
      return "notInitialized";
  }
  // Reached only for a value outside the enumerators, which falls back to the last case's name.
  return "notInitialized";
}

std::string describe(LSEENDErrorCase code, const mervane::ErrorValues& values) {
  switch (code) {
    case LSEENDErrorCase::initializationFailed:
    case LSEENDErrorCase::inferenceFailed:
    case LSEENDErrorCase::invalidInputSize:
      return mervane::textAt(values, 0);
    case LSEENDErrorCase::notInitialized:
      return "LS-EEND diarizer not initialized. Call initialize() first.";
  }
  return {};
}

}  // namespace voxtrel
