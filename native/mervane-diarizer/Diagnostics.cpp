/*
 * Builds the text of each diagnostic line for standard error. Most lines go through diarizer(),
 * which adds the "[diarizer] " prefix, while the verify lines carry "[verify]" instead. Durations
 * are printed in seconds with one decimal, derived from 16 kHz sample counts. Speed factors get
 * two decimals, and distances and bounds use shortestDecimal. The functions only format text; none
 * of them writes anything.
 */
#include "Diagnostics.h"

#include <cstdio>

#include "Common/JsonWriter.h"

namespace mervane::diarizer::diagnostics {

namespace {

std::string diarizer(std::string_view text) {
  return "[diarizer] " + std::string(text);
}

// snprintf cuts off anything longer than 31 characters instead of overflowing the buffer.
std::string fixed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Samples are at 16 kHz, so 24000 samples print as "1.5 s".
std::string seconds(std::int64_t samples) {
  return fixed(static_cast<double>(samples) / 16000.0, "%.1f") + " s";
}

}  // namespace

std::string liveEngine(std::string_view label, std::optional<int> numSpeakers) {
  // A missing speaker count prints as -1, as in "speakers=-1".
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

std::string nemotronMissedSpeakerCount(int speakers, std::string_view requested) {
  return diarizer("Nemotron 3 found ") + std::to_string(speakers) + " speakers, not the " +
         std::string(requested) + " requested; using VBx";
}

std::string speakerCountNotMet(int speakers, std::string_view requested) {
  return diarizer("the recording gave ") + std::to_string(speakers) + " speakers, not the " +
         std::string(requested) + " requested";
}

std::string liveInputNotFloat() {
  return diarizer(
      "live input does not look like 32-bit float samples (16-bit integers?); expected raw "
      "little-endian float32 at 16 kHz");
}

std::string liveOutputClosed() {
  return diarizer("standard output is closed; live session stopped");
}

std::string liveFallingBehind(std::int64_t behindSamples, std::int64_t droppedSamples,
                              std::int64_t totalDroppedSamples) {
  return diarizer("live session ") + seconds(behindSamples) + " behind; dropped the oldest " +
         seconds(droppedSamples) + " of unprocessed audio (" + seconds(totalDroppedSamples) +
         " in all)";
}

std::string livePresetTooSlow(std::string_view requested, double factor, int threads,
                              std::string_view chosen, std::optional<double> chosenFactor) {
  // The thread count selects singular or plural. The chosen preset's factor is appended only when
  // measured. For example, requested "a" at 1.234 on 1 thread, choosing "b" at 0.5, gives "… runs
  // at 1.23x real time on 1 thread; using b (0.50x)".
  return diarizer("Nemotron 3 preset ") + std::string(requested) + " runs at " +
         fixed(factor, "%.2f") + "x real time on " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads") + "; using " + std::string(chosen) +
         (chosenFactor ? " (" + fixed(*chosenFactor, "%.2f") + "x)" : "");
}

std::string voiceprintModelUnavailable(std::string_view errorText) {
  return diarizer("no voiceprints: the voiceprint model is unavailable (") +
         std::string(errorText) + ")";
}

std::string verifySaturated(std::int64_t milliseconds) {
  // Verify lines use their own prefix and do not go through diarizer().
  return "[verify] saturated at " + std::to_string(milliseconds);
}

std::string verifySlot(int slot, std::int64_t milliseconds, float distance, bool ok) {
  // shortestDecimal makes 0.3f print as 0.3 rather than its full float expansion.
  return "[verify] slot " + std::to_string(slot) + " @" + std::to_string(milliseconds) +
         " d=" + shortestDecimal(distance) + " ok=" + (ok ? "true" : "false");
}

std::string resultNotWritten(std::string_view errorText) {
  return diarizer("the result could not be written to standard output (") + std::string(errorText) +
         ")";
}

std::string optionClamped(std::string_view option, std::string_view given, double lowest,
                          double highest, double used) {
  // The option name stands where other lines have fixed text, followed by the bounds and the value
  // used in their shortest decimal form.
  return diarizer(std::string(option)) + " " + std::string(given) + " is outside " +
         shortestDecimal(lowest) + " to " + shortestDecimal(highest) + "; using " +
         shortestDecimal(used);
}

std::string identifyInputUnusable(std::string_view reason) {
  return diarizer("identify: ") + std::string(reason);
}

std::string cutsIgnored(std::string_view reason) {
  return diarizer("--cuts ignored (") + std::string(reason) + "); no cut points";
}

}  // namespace mervane::diarizer::diagnostics
