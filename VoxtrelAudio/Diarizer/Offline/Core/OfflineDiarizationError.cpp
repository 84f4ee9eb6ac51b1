/*
 * Maps each offline diarization error case to its name and to its message. The message adds the
 * first text of the error values to a fixed prefix, except for noSpeechDetected, which ignores
 * that text.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {

std::string_view caseName(OfflineDiarizationErrorCase errorCase) {
  switch (errorCase) {
    case OfflineDiarizationErrorCase::modelNotLoaded:
      return "modelNotLoaded";
    case OfflineDiarizationErrorCase::invalidConfiguration:
      return "invalidConfiguration";
    case OfflineDiarizationErrorCase::invalidBatchSize:
      return "invalidBatchSize";
    case OfflineDiarizationErrorCase::processingFailed:
      return "processingFailed";
    case OfflineDiarizationErrorCase::exportFailed:
      return "exportFailed";
    case OfflineDiarizationErrorCase::noSpeechDetected:
      return "noSpeechDetected";
  }
  // Reached only for a value that is not one of the enumerators, such as one cast from an integer;
  // it gives an empty view.
  return {};
}

std::string describe(OfflineDiarizationErrorCase errorCase, const mervane::ErrorValues& values) {
  const std::string text = mervane::textAt(values, 0);
  switch (errorCase) {
    case OfflineDiarizationErrorCase::modelNotLoaded:
      return "Model not loaded: " + text;
    case OfflineDiarizationErrorCase::invalidConfiguration:
      return "Invalid configuration: " + text;
    case OfflineDiarizationErrorCase::invalidBatchSize:
      return "Invalid batch size: " + text;
    case OfflineDiarizationErrorCase::processingFailed:
      return "Processing failed: " + text;
    case OfflineDiarizationErrorCase::exportFailed:
      return "Failed to export data: " + text;
    case OfflineDiarizationErrorCase::noSpeechDetected:
      return "No speech detected in audio";
  }
  // As in caseName, a value that is not an enumerator gives an empty message.
  return {};
}

}  // namespace voxtrel
