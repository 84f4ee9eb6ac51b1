/*
 * Turns timeline error cases into names and messages. Each message puts the array length and slot
 * count, read from the associated values at indices 0 and 1, into one sentence. Integer values are
 * printed in decimal; any other value at an index goes through mervane::textAt.
 */
#include "VoxtrelAudio/Diarizer/DiarizerTimelineError.h"

#include <cstdint>

namespace voxtrel {

namespace {

// An index past the end gives an empty string, so a message with missing values still forms
// instead of failing.
std::string numberAt(const mervane::ErrorValues& values, std::size_t index) {
  if (index >= values.size()) {
    return {};
  }
  const auto* number = std::get_if<std::int64_t>(&values[index].value);
  return number ? std::to_string(*number) : mervane::textAt(values, index);
}

}  // namespace

std::string_view caseName(DiarizerTimelineErrorCase code) {
  switch (code) {
    case DiarizerTimelineErrorCase::misalignedFinalizedPredictions:
      return "misalignedFinalizedPredictions";
    case DiarizerTimelineErrorCase::misalignedTentativePredictions:
      return "misalignedTentativePredictions";
  }
  // Reached only for a value outside the two enumerators, which gets an empty name.
  return {};
}

// Example: finalized with values {7, 2} reads "The number of finalized predictions (7) isn't a
// multiple of the speaker count (2).". A case outside the switch leaves kind empty.
std::string describe(DiarizerTimelineErrorCase code, const mervane::ErrorValues& values) {
  std::string kind;
  switch (code) {
    case DiarizerTimelineErrorCase::misalignedFinalizedPredictions:
      kind = "finalized";
      break;
    case DiarizerTimelineErrorCase::misalignedTentativePredictions:
      kind = "tentative";
      break;
  }
  return "The number of " + kind + " predictions (" + numberAt(values, 0) +
         ") isn't a multiple of the speaker count (" + numberAt(values, 1) + ").";
}

}  // namespace voxtrel
