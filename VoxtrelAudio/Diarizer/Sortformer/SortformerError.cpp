/*
 * Turns each SortformerErrorCase into its identifier and into a readable message. The message is a
 * fixed prefix followed by the first text of the error values, except for notInitialized and
 * invalidAudioData, whose fixed messages ignore any text.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"

namespace voxtrel {

std::string_view caseName(SortformerErrorCase code) {
  switch (code) {
    case SortformerErrorCase::modelLoadFailed:
      return "modelLoadFailed";
    case SortformerErrorCase::preprocessorFailed:
      return "preprocessorFailed";
    case SortformerErrorCase::inferenceFailed:
      return "inferenceFailed";
    case SortformerErrorCase::invalidState:
      return "invalidState";
    case SortformerErrorCase::configurationError:
      return "configurationError";
    case SortformerErrorCase::insufficientChunkLength:
      return "insufficientChunkLength";
    case SortformerErrorCase::insufficientPredsLength:
      return "insufficientPredsLength";
    case SortformerErrorCase::notInitialized:
      return "notInitialized";
    case SortformerErrorCase::invalidAudioData:
      return "invalidAudioData";
  }
  // Reached only for a value outside the listed enumerators, which then gets an empty name.
  return {};
}

std::string describe(SortformerErrorCase code, const mervane::ErrorValues& values) {
  // Read once before the switch; the two fixed-message cases below never use it.
  const std::string text = mervane::textAt(values, 0);
  switch (code) {
    case SortformerErrorCase::modelLoadFailed:
      return "Failed to load Sortformer model: " + text;
    case SortformerErrorCase::preprocessorFailed:
      return "Preprocessor failed: " + text;
    case SortformerErrorCase::inferenceFailed:
      return "Inference failed: " + text;
    case SortformerErrorCase::invalidState:
      return "Invalid state: " + text;
    case SortformerErrorCase::configurationError:
      return "Configuration error: " + text;
    case SortformerErrorCase::insufficientChunkLength:
      return "Insufficient chunk length: " + text;
    case SortformerErrorCase::insufficientPredsLength:
      return "Insufficient preds length: " + text;
    case SortformerErrorCase::notInitialized:
      return "Sortformer diarizer not initialized. Call initialize() first.";
    case SortformerErrorCase::invalidAudioData:
      return "Invalid audio data provided.";
  }
  // As in caseName, an unlisted value gives an empty description.
  return {};
}

}  // namespace voxtrel
