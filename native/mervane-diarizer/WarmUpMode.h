#pragma once
// Warm-up ("--warm-up"): fetches into the model cache and loads every model a later run can
// need (the offline pipeline, the chosen live engine, the offline Nemotron 3 models and the
// voiceprint networks), so that the later run starts without downloading.

#include "CommandLine.h"
#include "Dispatch.h"
#include "LiveMachine.h"
#include "ModelAccess.h"
#include "Settings.h"

namespace mervane::diarizer {

// The whole mode; returns the exit status after writing its one record. For Nemotron 3 it also
// measures how fast the live preset runs with `machine`'s threads and records it beside the
// models (with the cheaper presets a live session would fall back to, while one is too slow).
int runWarmUp(const CommandLine& commandLine, const EngineSettings& engineSettings,
              const ModelAccess& access, const LiveMachine& machine, Streams streams);

}  // namespace mervane::diarizer
