#pragma once
// Errors of the Nemotron 3 diarizer and its model bundle; each case carries one text.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class Nemotron3ErrorCase {
  modelLoadFailed,
  inferenceFailed,
  invalidState,
};
std::string_view caseName(Nemotron3ErrorCase code);
std::string describe(Nemotron3ErrorCase code, const mervane::ErrorValues& values);
using Nemotron3Error = mervane::ComponentError<Nemotron3ErrorCase>;

}  // namespace voxtrel
