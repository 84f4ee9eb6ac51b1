/*
 * Runs the live mode: after checking any --rttm target, it loads one live engine, tries to build a
 * voiceprinter, names the engine in a diagnostic and a "ready" event, then lets a LiveSession read
 * the input and saves the session's last snapshot as RTTM. Failures before the session starts
 * become one "error" event on the output stream and exit status 1. A Nemotron 3 load failure is
 * logged and replaced by Sortformer, while LS-EEND and Sortformer load failures end the run.
 */
#include "StreamMode.h"

#include <memory>
#include <string>

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "LiveDiarizing.h"
#include "LiveNemotron.h"
#include "LiveSession.h"
#include "Records.h"
#include "RttmFile.h"
#include "StreamingTimelineConfig.h"
#include "Voiceprinter.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerDiarizer.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

namespace {

// The loaded engine and the label used in the "ready" event and the diagnostic; nemotron is set
// only by loadNemotron and selects the voiceprint options in runStream.
struct LiveEngineChoice {
  std::unique_ptr<LiveDiarizing> engine;
  std::string label;
  bool nemotron = false;
};

// Seconds per model frame, passed with four speakers to the timeline config of both Sortformer and
// LS-EEND.
constexpr float kModelFrameSeconds = 0.08f;

LiveEngineChoice loadNemotron(const CommandLine& commandLine, const EngineSettings& settings,
                              voxtrel::ModelHub& hub, const LiveMachine& machine, LineWriter& err) {
  auto nemotron =
      loadLiveNemotron(commandLine, settings, hub, machine, LiveSpeedSource::recordsOrMeasure, err);
  // The label names the preset actually loaded when the speed check changed it, otherwise the
  // configured name, e.g. "nemotron/low" or "nemotron/fast".
  return {std::make_unique<NemotronLiveDiarizer>(std::move(nemotron.models), nemotron.config,
                                                 commandLine),
          "nemotron/" + (nemotron.changed ? nemotron.preset : settings.nemotronPresetName), true};
}

std::unique_ptr<LiveDiarizing> loadSortformer(const CommandLine& commandLine,
                                              const EngineSettings& settings,
                                              voxtrel::ModelHub& hub, const LiveMachine& machine) {
  auto diarizer = std::make_unique<voxtrel::SortformerDiarizer>(
      settings.streamingConfig, streamingTimelineConfig(commandLine, 4, kModelFrameSeconds));
  // Models come from the hub with the machine's thread count and are given to initialize before
  // the diarizer is wrapped for live use.
  diarizer->initialize(voxtrel::SortformerModels::loadFromHuggingFace(
      hub, settings.streamingConfig, std::nullopt, std::nullopt, {}, machine.threadCount));
  return std::make_unique<ProtocolLiveDiarizer>(std::move(diarizer));
}

std::unique_ptr<LiveDiarizing> loadLseend(const CommandLine& commandLine,
                                          const EngineSettings& settings, voxtrel::ModelHub& hub,
                                          const LiveMachine& machine) {
  // LS-EEND runs on CPU compute units only, with the variant and step from the settings.
  auto model = voxtrel::LSEENDModel::loadFromHuggingFace(
      hub, settings.lseendVariant, settings.lseendStep, std::nullopt,
      voxtrel::ComputeUnits::cpuOnly, {}, machine.threadCount);
  return std::make_unique<ProtocolLiveDiarizer>(std::make_unique<voxtrel::LSEENDDiarizer>(
      std::move(model), streamingTimelineConfig(commandLine, 4, kModelFrameSeconds)));
}

// Throws when the chosen engine (after the Nemotron 3 fallback) cannot be loaded.
LiveEngineChoice chooseEngine(const CommandLine& commandLine, const EngineSettings& settings,
                              voxtrel::ModelHub& hub, const LiveMachine& machine, LineWriter& err) {
  // Only the Nemotron 3 case catches: the failure is logged and the break falls through to the
  // Sortformer load below, which also serves an explicit sortformer choice. Exceptions from
  // LS-EEND or Sortformer reach runStream.
  switch (settings.liveEngine) {
    case LiveEngine::nemotron:
      try {
        return loadNemotron(commandLine, settings, hub, machine, err);
      } catch (const std::exception& error) {
        err.writeLine(diagnostics::nemotronLoadFailed(errorText(error)));
      }
      break;
    case LiveEngine::lseend:
      return {loadLseend(commandLine, settings, hub, machine), "lseend", false};
    case LiveEngine::sortformer:
      break;
  }
  return {loadSortformer(commandLine, settings, hub, machine), "sortformer", false};
}

}  // namespace

int runStream(const CommandLine& commandLine, const EngineSettings& engineSettings,
              const ModelAccess& access, const LiveMachine& machine, Streams streams, int inputFd) {
  const auto rttm = commandLine.value("--rttm");
  // The target is checked before any model is fetched, so an unwritable path fails at once without
  // a download.
  if (const auto problem = rttm ? rttmTargetProblem(*rttm) : std::nullopt) {
    auto event = StreamEvent::ofType("error");
    event.error = "cannot write --rttm " + *rttm + ": " + *problem;
    emit(streams.out, event);
    return 1;
  }
  // One hub serves both the engine and the voiceprinter.
  const auto hub = access.makeHub();
  LiveEngineChoice choice;
  try {
    choice = chooseEngine(commandLine, engineSettings, *hub, machine, streams.err);
  } catch (const std::exception& error) {
    auto event = StreamEvent::ofType("error");
    event.error = "model load failed: " + errorText(error);
    emit(streams.out, event);
    return 1;
  }
  std::unique_ptr<Voiceprinter> voiceprinter;
  try {
    voiceprinter = Voiceprinter::create(*hub, access.ciVariableSet);
  } catch (const std::exception&) {
    // Without voiceprints the session still diarizes; slots keep their plain labels.
  }
  streams.err.writeLine(diagnostics::liveEngine(choice.label, choice.engine->numSpeakers()));
  auto ready = StreamEvent::ofType("ready");
  ready.engine = choice.label;
  // A false result means the output is closed; the session is not started, since nothing it
  // produces could be written.
  if (!emit(streams.out, ready)) {
    streams.err.writeLine(diagnostics::liveOutputClosed());
    return 1;
  }

  // voiceprinter may be null here; it is declared earlier in this scope than voiceprints and
  // session, so it outlives both.
  LiveVoiceprints voiceprints(LiveVoiceprintOptions::from(commandLine, choice.nemotron),
                              voiceprinter.get());
  LiveSession session(*choice.engine, voiceprints, streams);
  // Blocks until the input ends; this status is returned unless the RTTM save fails, which turns
  // even a good session into 1.
  const int status = session.run(inputFd);
  // A session has no file name of its own; the RTTM file's name stands for it.
  if (rttm && !saveRttm(*rttm, rttmFileId(*rttm), session.lastSnapshot(), streams.err)) {
    return 1;
  }
  return status;
}

}  // namespace mervane::diarizer
