#pragma once
// Errors of the Sortformer diarizer, its models and its state updater. Each case carries at most
// one text; the description is a fixed prefix followed by that text.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class SortformerErrorCase {
  modelLoadFailed,
  preprocessorFailed,
  inferenceFailed,
  invalidState,
  configurationError,
  insufficientChunkLength,
  insufficientPredsLength,
  notInitialized,
  invalidAudioData,
};

std::string_view caseName(SortformerErrorCase code);
std::string describe(SortformerErrorCase code, const mervane::ErrorValues& values);

using SortformerError = mervane::ComponentError<SortformerErrorCase>;

}  // namespace voxtrel
