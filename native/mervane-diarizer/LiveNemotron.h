#pragma once
// The Nemotron 3 network a live session runs: the requested preset, loaded with the live
// engine's threads, or, when that cannot keep up on this machine, the cheaper preset that
// `chooseLivePreset` picks, with one standard-error line saying so.
//
// Speeds come from the records beside the models (made by warm-up), else from a quick
// measurement at start (not recorded: a start on a busy moment must not pin later sessions).
// Warm-up measures afresh and records every preset it considers.

#include <memory>
#include <string>

#include "CommandLine.h"
#include "LiveMachine.h"
#include "Settings.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

struct LiveNemotron {
  std::string preset;  // the key of the preset that runs
  bool changed = false;
  voxtrel::Nemotron3Config config;
  std::shared_ptr<voxtrel::Nemotron3Models> models;
};

enum class LiveSpeedSource { recordsOrMeasure, measureAndRecord };

// Throws when the requested preset cannot be loaded; a fallback that fails to load or measure is
// passed over.
LiveNemotron loadLiveNemotron(const CommandLine& commandLine, const EngineSettings& settings,
                              voxtrel::ModelHub& hub, const LiveMachine& machine,
                              LiveSpeedSource source, LineWriter& err);

}  // namespace mervane::diarizer
