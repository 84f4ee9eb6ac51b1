#pragma once
// The error kind of the voiceprint embedding path (`DiarizerManager`, `DiarizerModels`,
// `EmbeddingExtractor`). Only `processingFailed` carries a value, its message.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class DiarizerErrorCase {
  processingFailed,
  notInitialized,
  modelDownloadFailed,
  modelCompilationFailed,
  embeddingExtractionFailed,
  invalidAudioData,
  memoryAllocationFailed,
  invalidArrayBounds,
};

std::string_view caseName(DiarizerErrorCase errorCase);
std::string describe(DiarizerErrorCase errorCase, const mervane::ErrorValues& values);

using DiarizerError = mervane::ComponentError<DiarizerErrorCase>;

}  // namespace voxtrel
