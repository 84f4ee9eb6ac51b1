#pragma once
// The diarizer's own standard-error lines ("[diarizer] ..." and "[verify] ..."), without the line
// feed. Callers write them through the standard-error LineWriter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervane::diarizer::diagnostics {

std::string liveEngine(std::string_view label, std::optional<int> numSpeakers);
std::string nemotronLoadFailed(std::string_view errorText);
std::string nemotronUnavailable(std::string_view errorText);
std::string nemotronOfflineFailed(std::string_view errorText);
std::string nemotronFilledAllSlots(int slotCount);
std::string voiceprintModelUnavailable(std::string_view errorText);
std::string verifySaturated(std::int64_t milliseconds);
// `slot` counts from 1; the distance is written in its shortest round-trip form.
std::string verifySlot(int slot, std::int64_t milliseconds, float distance, bool ok);

}  // namespace mervane::diarizer::diagnostics
