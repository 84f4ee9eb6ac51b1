/*
 * Gives each Nemotron3ErrorCase a stable name and a message built from a per-case prefix and the
 * error's first text value. A value outside the enum yields an empty name and the bare text.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"

namespace voxtrel {

std::string_view caseName(Nemotron3ErrorCase code) {
  switch (code) {
    case Nemotron3ErrorCase::modelLoadFailed:
      return "modelLoadFailed";
    case Nemotron3ErrorCase::inferenceFailed:
      return "inferenceFailed";
    case Nemotron3ErrorCase::invalidState:
      return "invalidState";
  }
  return {};
}

std::string describe(Nemotron3ErrorCase code, const mervane::ErrorValues& values) {
  // Only the first text value is used, since each case carries one.
  const std::string text = mervane::textAt(values, 0);
  switch (code) {
    case Nemotron3ErrorCase::modelLoadFailed:
      return "Failed to load Nemotron 3 diarization model: " + text;
    case Nemotron3ErrorCase::inferenceFailed:
      return "Nemotron 3 diarization inference failed: " + text;
    case Nemotron3ErrorCase::invalidState:
      return "Invalid Nemotron 3 diarization state: " + text;
  }
  return text;
}

}  // namespace voxtrel
