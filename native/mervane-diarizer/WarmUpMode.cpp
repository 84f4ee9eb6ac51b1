/*
 * Loads every model a later run can need through one hub made from the model access: the offline
 * diarizer models first, then the live engine's models, then the voiceprint networks.
 * warmLiveEngine chooses by the configured live engine. LS-EEND loads only its own variant and
 * step. Nemotron loads the live preset, measuring and recording its speed, then the offline
 * Nemotron 3 models; if either throws, it reports the error and warms Sortformer instead.
 * Sortformer goes straight to its streaming config.
 */
#include "WarmUpMode.h"

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "LiveNemotron.h"
#include "Records.h"
#include "VoxtrelAudio/Diarizer/Core/DiarizerModels.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerModels.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

namespace {

void warmLiveEngine(const CommandLine& commandLine, const EngineSettings& settings,
                    voxtrel::ModelHub& hub, const LiveMachine& machine, LineWriter& err) {
  switch (settings.liveEngine) {
    case LiveEngine::lseend:
      voxtrel::LSEENDModel::loadFromHuggingFace(hub, settings.lseendVariant, settings.lseendStep);
      return;
    case LiveEngine::nemotron:
      try {
        loadLiveNemotron(commandLine, settings, hub, machine, LiveSpeedSource::measureAndRecord,
                         err);
        voxtrel::Nemotron3Models::loadFromHuggingFace(hub, settings.offlineNemotronConfig,
                                                      std::nullopt, voxtrel::ComputeUnits::all);
        return;
      } catch (const std::exception& error) {
        // A live run would fall back to Sortformer, so that is what gets warmed.
        err.writeLine(diagnostics::nemotronUnavailable(errorText(error)));
      }
      // Reached only after a failed Nemotron load; a successful one has already returned, so
      // Sortformer is then not loaded.
      break;
    case LiveEngine::sortformer:
      break;
  }
  voxtrel::SortformerModels::loadFromHuggingFace(hub, settings.streamingConfig);
}

}  // namespace

int runWarmUp(const CommandLine& commandLine, const EngineSettings& engineSettings,
              const ModelAccess& access, const LiveMachine& machine, Streams streams) {
  try {
    // The one hub serves all three loads; an exception from making it or from any load skips the
    // remaining loads and ends in one failure record with status 1.
    const auto hub = access.makeHub();
    voxtrel::OfflineDiarizerModels::load(*hub);
    warmLiveEngine(commandLine, engineSettings, *hub, machine, streams.err);
    voxtrel::DiarizerModelsRequest voiceprintModels;
    voiceprintModels.ciVariableSet = access.ciVariableSet;
    voxtrel::DiarizerModels::download(*hub, voiceprintModels);
  } catch (const std::exception& error) {
    emit(streams.out, Output::failure("warm-up failed: " + errorText(error)));
    return 1;
  }
  Output done;
  done.ok = true;
  emit(streams.out, done);
  return 0;
}

}  // namespace mervane::diarizer
