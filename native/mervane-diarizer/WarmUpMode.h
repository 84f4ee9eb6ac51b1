#pragma once
// Warm-up ("--warm-up"): fetches into the model cache and loads every model a later run can
// need (the offline pipeline, the chosen live engine, the offline Nemotron 3 models and the
// voiceprint networks), so that the later run starts without downloading.

#include "CommandLine.h"
#include "Dispatch.h"
#include "ModelAccess.h"
#include "Settings.h"

namespace mervane::diarizer {

// The whole mode; returns the exit status after writing its one record.
int runWarmUp(const CommandLine& commandLine, const EngineSettings& engineSettings,
              const ModelAccess& access, Streams streams);

}  // namespace mervane::diarizer
