/*
 * Returns a copy of the command line in which every out-of-range value from kOptionRanges is
 * clamped to its nearest bound, with one note per clamp written to err.
 */
#include "OptionRanges.h"

#include <algorithm>

#include "Common/JsonWriter.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"

namespace mervane::diarizer {

CommandLine withOptionsInRange(const CommandLine& commandLine, LineWriter& err) {
  CommandLine bounded = commandLine;
  for (const auto& range : kOptionRanges) {
    const auto given = commandLine.value(range.option);
    const auto value = given ? parseDouble(*given) : std::nullopt;
    // Absent options, values that do not parse, and values within the inclusive bounds are all
    // kept as given.
    if (!value || (*value >= range.lowest && *value <= range.highest)) {
      continue;
    }
    const double used = std::clamp(*value, range.lowest, range.highest);
    err.writeLine(
        diagnostics::optionClamped(range.option, *given, range.lowest, range.highest, used));
    // Writes onto the running copy so that earlier replacements are kept.
    bounded = bounded.withValue(range.option, shortestDecimal(used));
  }
  return bounded;
}

}  // namespace mervane::diarizer
