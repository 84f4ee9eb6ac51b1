#pragma once
// Chooses the one mode a run performs and runs it, returning the exit status.

#include "CommandLine.h"
#include "Settings.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

enum class Mode { warmUp, embed, identify, stream, input, missing };

// First match wins: "--warm-up", "--embed <path>", "--identify <path>", "--stream",
// "--input <path>", else nothing selected.
Mode selectMode(const CommandLine& commandLine);

// Standard output and standard error of the run.
struct Streams {
  LineWriter& out;
  LineWriter& err;
};

// Runs the selected mode; every failure writes its record before the status 1 is returned. A
// record that standard output refused makes the run fail too, with a line on standard error.
int run(const CommandLine& commandLine, const EngineSettings& engineSettings, Streams streams);

}  // namespace mervane::diarizer
