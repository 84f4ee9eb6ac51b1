/*
 * Finds command-line options whose values cannot be used and writes one note per bad value, saying
 * what is used instead; it also builds the usage text. Engine, preset, offline engine, variant and
 * step values are checked against known names or a range. Speaker counts must parse as integers,
 * and the tuning options must parse as numbers. Options that are absent produce no note. The notes
 * only describe fallbacks: nothing is changed here, and the caller decides what to do with them.
 */
#include "OptionFallbacks.h"

#include <array>
#include <string_view>

#include "Settings.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace mervane::diarizer {

namespace {

// Each option listed here must parse as a double when present; otherwise its note says the default
// applies.
constexpr std::array<std::string_view, 15> kNumberOptions = {
    "--onset",       "--offset",      "--pad-onset",
    "--pad-offset",  "--min-on",      "--min-off",
    "--reid-max",    "--reid-margin", "--clustering-threshold",
    "--fa",          "--fb",          "--seg-min-on",
    "--seg-min-off", "--seg-step",    "--min-gap"};
// Speaker counts must parse as integers; one that does not is dropped rather than replaced.
constexpr std::array<std::string_view, 3> kCountOptions = {"--num-speakers", "--min-speakers",
                                                           "--max-speakers"};
constexpr std::array<std::string_view, 4> kVariants = {"ami", "callhome", "dihard2", "dihard3"};

// Puts the separator only between names, so an empty list gives an empty string.
std::string joined(const auto& names, std::string_view separator) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) {
      text += separator;
    }
    text += name;
  }
  return text;
}

// The preset keys, comma-separated, on lines of at most 98 characters indented by two spaces.
std::string presetLines() {
  // lineStart marks where the current line begins, including its two-space indent, so text.size()
  // minus lineStart is the current line's length.
  std::string text = "  ";
  std::size_t lineStart = 0;
  const auto keys = voxtrel::Nemotron3Config::presetKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Every key but the last ends with a comma, and the last ends with a semicolon.
    const std::string item = std::string(keys[i]) + (i + 1 < keys.size() ? "," : ";");
    // The +1 counts the space that would come before the item. For example, a 95-character line
    // and a 3-character item give 95 + 3 + 1 = 99, so the item starts a new indented line with no
    // leading space.
    if (text.size() - lineStart + item.size() + 1 > 98) {
      text += "\n  ";
      // Points at the new line's indent, so the indent counts toward the 98.
      lineStart = text.size() - 2;
    } else if (i > 0) {
      text += ' ';
    }
    text += item;
  }
  return text;
}

std::string note(std::string_view option, const std::string& value, const std::string& instead) {
  return "[diarizer] " + std::string(option) + " \"" + value + "\" is not recognised; " + instead;
}

}  // namespace

std::vector<std::string> optionFallbackNotes(const CommandLine& commandLine) {
  std::vector<std::string> notes;
  // The engine is matched lowercased, so case does not matter, but the note quotes the value as
  // typed.
  if (const auto engine = commandLine.value("--engine");
      engine && !liveEngineNamed(lowercased(*engine))) {
    notes.push_back(note("--engine", *engine, "using nemotron (nemotron, lseend, sortformer)"));
  }
  // A preset is valid when the Nemotron 3 configuration knows its lowercased name.
  const auto checkPreset = [&](std::string_view option, std::string_view fallback) {
    const auto preset = commandLine.value(option);
    if (preset && !voxtrel::Nemotron3Config::preset(lowercased(*preset))) {
      notes.push_back(note(option, *preset, "using " + std::string(fallback)));
    }
  };
  checkPreset("--preset", "low");
  checkPreset("--offline-preset", "fast128");
  // Only nemotron and vbx are accepted, in any letter case.
  if (const auto engine = commandLine.value("--offline-engine");
      engine && lowercased(*engine) != "nemotron" && lowercased(*engine) != "vbx") {
    notes.push_back(note("--offline-engine", *engine, "using vbx (nemotron, vbx)"));
  }
  if (const auto variant = commandLine.value("--variant");
      variant && !lseendVariantNamed(lowercased(*variant))) {
    notes.push_back(note("--variant", *variant, "using dihard3"));
  }
  if (const auto step = commandLine.value("--step")) {
    const auto parsed = parseInteger(*step);
    // A value that does not parse and one outside 1 to 5, such as "0" or "6", both fall back to 1.
    if (!parsed || *parsed < 1 || *parsed > 5) {
      notes.push_back(note("--step", *step, "using 1 (100 ms; 1 to 5)"));
    }
  }
  for (const auto option : kCountOptions) {
    if (const auto text = commandLine.value(option); text && !parseInteger(*text)) {
      notes.push_back(note(option, *text, "not an integer, so not used"));
    }
  }
  // Notes come out in the order of these checks: engine, presets, offline engine, variant, step,
  // counts, then numbers.
  for (const auto option : kNumberOptions) {
    if (const auto text = commandLine.value(option); text && !parseDouble(*text)) {
      notes.push_back(note(option, *text, "not a number, so the default applies"));
    }
  }
  return notes;
}

// kVariants and the preset keys are inserted into the text, so the listed names follow those
// sources.
std::string usageText() {
  return "usage: MervaneDiarizer --input AUDIO | --stream | --warm-up | --embed AUDIO\n"
         "                       | --identify WAV --spans SPANS.json --refs REFS.json [OPTIONS]\n"
         "Writes one JSON record per result or event on standard output; exit status 0 or 1.\n"
         "Live engine: --engine nemotron|lseend|sortformer (default nemotron),\n"
         "  --preset NAME (Nemotron 3, default low), --step 1-5 (LS-EEND, x 100 ms, default 1),\n"
         "  --variant " +
         joined(kVariants, "|") +
         " (LS-EEND, default dihard3).\n"
         "Nemotron 3 presets (--preset, --offline-preset):\n" +
         presetLines() +
         "\n  the monolithic ones also as NAME-int8.\n"
         "Timeline: --onset, --offset, --pad-onset, --pad-offset, --min-on, --min-off.\n"
         "Offline: --offline-engine nemotron|vbx (default nemotron), --offline-preset NAME\n"
         "  (default fast128), --nemotron-models DIR, --cuts CUTS.json, --rttm FILE,\n"
         "  --num-speakers N, --min-speakers N, --max-speakers N,\n"
         "  --clustering-threshold, --fa, --fb, --seg-min-on, --seg-min-off,\n"
         "  --seg-step, --min-gap, --reembed, --reid-max, --reid-margin, --no-reid.\n"
         "Live: --rttm FILE writes the final turns when the input ends.\n"
         "Verification: --no-verify, --verify-debug, --no-live-recheck.";
}

}  // namespace mervane::diarizer
