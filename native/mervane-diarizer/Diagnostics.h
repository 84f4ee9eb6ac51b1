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
// The Nemotron 3 result has `speakers` speakers where the user asked for `requested`.
std::string nemotronMissedSpeakerCount(int speakers, std::string_view requested);
// Even the constrained clustering gave `speakers` speakers, not the `requested` ones.
std::string speakerCountNotMet(int speakers, std::string_view requested);
// Live session: the input is not float32 audio; standard output is gone; the engine is so far
// behind that unprocessed audio was dropped (sample counts at 16 kHz).
std::string liveInputNotFloat();
std::string liveOutputClosed();
std::string liveFallingBehind(std::int64_t behindSamples, std::int64_t droppedSamples,
                              std::int64_t totalDroppedSamples);
// The requested Nemotron 3 preset cannot keep up (`factor`: seconds of work per second of
// audio) with `threads` threads; `chosen` runs instead (at `chosenFactor` when measured).
std::string livePresetTooSlow(std::string_view requested, double factor, int threads,
                              std::string_view chosen, std::optional<double> chosenFactor);
std::string voiceprintModelUnavailable(std::string_view errorText);
std::string verifySaturated(std::int64_t milliseconds);
// `slot` counts from 1; the distance is written in its shortest round-trip form.
std::string verifySlot(int slot, std::int64_t milliseconds, float distance, bool ok);
// The result record could not be written to standard output; `errorText` says why.
std::string resultNotWritten(std::string_view errorText);
// An option value outside the range the program accepts, and the bound used instead.
std::string optionClamped(std::string_view option, std::string_view given, double lowest,
                          double highest, double used);
// Why the spans or references of identify cannot be used.
std::string identifyInputUnusable(std::string_view reason);
// Why the "--cuts" file is ignored.
std::string cutsIgnored(std::string_view reason);

}  // namespace mervane::diarizer::diagnostics
