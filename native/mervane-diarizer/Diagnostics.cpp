#include "Diagnostics.h"

#include "Common/JsonWriter.h"

namespace mervane::diarizer::diagnostics {

namespace {

std::string diarizer(std::string_view text) {
  return "[diarizer] " + std::string(text);
}

}  // namespace

std::string liveEngine(std::string_view label, std::optional<int> numSpeakers) {
  return diarizer("live engine: ") + std::string(label) +
         " speakers=" + std::to_string(numSpeakers.value_or(-1));
}

std::string nemotronLoadFailed(std::string_view errorText) {
  return diarizer("Nemotron 3 failed to load (") + std::string(errorText) + "); using Sortformer";
}

std::string nemotronUnavailable(std::string_view errorText) {
  return diarizer("Nemotron 3 unavailable (") + std::string(errorText) + "); warming Sortformer";
}

std::string nemotronOfflineFailed(std::string_view errorText) {
  return diarizer("Nemotron 3 offline failed (") + std::string(errorText) + "); using VBx";
}

std::string nemotronFilledAllSlots(int slotCount) {
  return diarizer("Nemotron 3 filled all ") + std::to_string(slotCount) + " slots; using VBx";
}

std::string voiceprintModelUnavailable(std::string_view errorText) {
  return diarizer("no voiceprints: the voiceprint model is unavailable (") +
         std::string(errorText) + ")";
}

std::string verifySaturated(std::int64_t milliseconds) {
  return "[verify] saturated at " + std::to_string(milliseconds);
}

std::string verifySlot(int slot, std::int64_t milliseconds, float distance, bool ok) {
  return "[verify] slot " + std::to_string(slot) + " @" + std::to_string(milliseconds) +
         " d=" + shortestDecimal(distance) + " ok=" + (ok ? "true" : "false");
}

}  // namespace mervane::diarizer::diagnostics
