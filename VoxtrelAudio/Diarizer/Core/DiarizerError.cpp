/*
 * Maps each DiarizerErrorCase to its case name and to its fixed message, the texts that
 * DiarizerError reports through caseText and what. Only processingFailed reads a value: the first
 * text of values, placed after "Processing failed: ".
 */
#include "VoxtrelAudio/Diarizer/Core/DiarizerError.h"

namespace voxtrel {

std::string_view caseName(DiarizerErrorCase errorCase) {
  switch (errorCase) {
    case DiarizerErrorCase::processingFailed:
      return "processingFailed";
    case DiarizerErrorCase::notInitialized:
      return "notInitialized";
    case DiarizerErrorCase::modelDownloadFailed:
      return "modelDownloadFailed";
    case DiarizerErrorCase::modelCompilationFailed:
      return "modelCompilationFailed";
    case DiarizerErrorCase::embeddingExtractionFailed:
      return "embeddingExtractionFailed";
    case DiarizerErrorCase::invalidAudioData:
      return "invalidAudioData";
    case DiarizerErrorCase::memoryAllocationFailed:
      return "memoryAllocationFailed";
    case DiarizerErrorCase::invalidArrayBounds:
      return "invalidArrayBounds";
  }
  // Reached only for a value outside the listed cases, which gets an empty name.
  return {};
}

std::string describe(DiarizerErrorCase errorCase, const mervane::ErrorValues& values) {
  switch (errorCase) {
    case DiarizerErrorCase::processingFailed:
      // The text given at the throw site follows the prefix, so {"x"} yields "Processing failed:
      // x".
      return "Processing failed: " + mervane::textAt(values, 0);
    case DiarizerErrorCase::notInitialized:
      return "Diarization system not initialized. Call initialize() first.";
    case DiarizerErrorCase::modelDownloadFailed:
      return "Failed to download required models.";
    case DiarizerErrorCase::modelCompilationFailed:
      return "Failed to compile CoreML models.";
    case DiarizerErrorCase::embeddingExtractionFailed:
      return "Failed to extract speaker embedding from audio.";
    case DiarizerErrorCase::invalidAudioData:
      return "Invalid audio data provided.";
    case DiarizerErrorCase::memoryAllocationFailed:
      return "Failed to allocate aligned memory.";
    case DiarizerErrorCase::invalidArrayBounds:
      return "Array bounds exceeded for zero-copy view.";
  }
  // As in caseName, a value outside the listed cases gives an empty message.
  return {};
}

}  // namespace voxtrel
