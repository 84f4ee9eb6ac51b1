#pragma once
// The error kind of the whole offline diarization pipeline. Each case carries at most one text;
// the description is a fixed prefix followed by that text.

#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class OfflineDiarizationErrorCase {
  modelNotLoaded,
  invalidConfiguration,
  invalidBatchSize,
  processingFailed,
  exportFailed,
  noSpeechDetected,
};

std::string_view caseName(OfflineDiarizationErrorCase errorCase);
std::string describe(OfflineDiarizationErrorCase errorCase, const mervane::ErrorValues& values);

using OfflineDiarizationError = mervane::ComponentError<OfflineDiarizationErrorCase>;

// Throws the case with its text.
[[noreturn]] inline void throwOfflineError(OfflineDiarizationErrorCase errorCase,
                                           const std::string& text) {
  throw OfflineDiarizationError(errorCase, {text});
}

// Thrown when a caller cancels a long offline step between two batches.
class OfflineCancellationError : public std::runtime_error {
 public:
  OfflineCancellationError() : std::runtime_error("Offline diarization was cancelled") {}
};

}  // namespace voxtrel
