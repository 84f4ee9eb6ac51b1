#pragma once
// "--stream": load the live engine (Nemotron 3, falling back to Sortformer; LS-EEND or
// Sortformer when chosen), say "ready", then run the live session over standard input.

#include "CommandLine.h"
#include "Dispatch.h"
#include "LiveMachine.h"
#include "ModelAccess.h"
#include "Settings.h"

namespace mervane::diarizer {

// `machine`: the threads the live engine may use and the CPU its speed records are kept for.
int runStream(const CommandLine& commandLine, const EngineSettings& engineSettings,
              const ModelAccess& access, const LiveMachine& machine, Streams streams, int inputFd);

}  // namespace mervane::diarizer
