#pragma once
// Failures of the on-device recogniser. The description is what the protocol reports as the
// error's localized description.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace mervane::speech {

enum class SpeechErrorCase {
  modelLoadFailed,  // (model folder)
  decodingFailed,   // (recogniser step)
};

std::string_view caseName(SpeechErrorCase code);
std::string describe(SpeechErrorCase code, const ErrorValues& values);

using SpeechError = ComponentError<SpeechErrorCase>;

}  // namespace mervane::speech
