#pragma once
// The ranges the numeric tuning options are held to. A value outside its option's range is
// replaced by the nearest bound before anything reads it, with a line on standard error: an
// extreme step or padding would otherwise run for hours, exhaust memory or carry turns far past
// the audio. Values that do not parse are left alone (the default applies, as always).

#include <string_view>

#include "CommandLine.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

struct OptionRange {
  std::string_view option;
  double lowest;
  double highest;
};

inline constexpr OptionRange kOptionRanges[] = {
    {"--onset", 0, 1},         // probabilities
    {"--offset", 0, 1},        //
    {"--pad-onset", 0, 5},     // seconds
    {"--pad-offset", 0, 5},    //
    {"--min-on", 0, 60},       //
    {"--min-off", 0, 60},      //
    {"--seg-min-on", 0, 60},   //
    {"--seg-min-off", 0, 60},  //
    {"--min-gap", 0, 60},      //
    {"--seg-step", 0.05, 1},   // share of the 10 s window: half a second at least
};

// `commandLine` with every out-of-range value replaced by its bound; one line on `err` for each.
CommandLine withOptionsInRange(const CommandLine& commandLine, LineWriter& err);

}  // namespace mervane::diarizer
