#pragma once
// Errors of the speaker timeline: prediction arrays whose length is not a whole number of frames.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

// Associated values: the array length, then the slot count.
enum class DiarizerTimelineErrorCase {
  misalignedFinalizedPredictions,
  misalignedTentativePredictions,
};
std::string_view caseName(DiarizerTimelineErrorCase code);
std::string describe(DiarizerTimelineErrorCase code, const mervane::ErrorValues& values);
using DiarizerTimelineError = mervane::ComponentError<DiarizerTimelineErrorCase>;

}  // namespace voxtrel
