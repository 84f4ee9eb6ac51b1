#include "LiveNemotron.h"

#include <map>

#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "LivePresetChoice.h"
#include "LiveSpeed.h"
#include "NemotronLoading.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

namespace {

// Where the models of the session live: the folder "--nemotron-models" names, else the hub
// cache's repository folder.
std::filesystem::path modelsFolder(const CommandLine& commandLine, voxtrel::ModelHub& hub) {
  if (const auto folder = commandLine.value("--nemotron-models"))
    return *folder;
  return hub.repositoryFolder(voxtrel::Repo::nemotron3Diarization, std::nullopt);
}

}  // namespace

LiveNemotron loadLiveNemotron(const CommandLine& commandLine, const EngineSettings& settings,
                              voxtrel::ModelHub& hub, const LiveMachine& machine,
                              LiveSpeedSource source, LineWriter& err) {
  const bool known = voxtrel::Nemotron3Config::preset(settings.nemotronPresetName).has_value();
  const std::string requested = known ? settings.nemotronPresetName : "low";
  std::map<std::string, std::shared_ptr<voxtrel::Nemotron3Models>> loaded;
  loaded[requested] =
      loadNemotronModels(commandLine, settings.nemotronConfig, hub, machine.threadCount);

  LiveSpeedRecords records(modelsFolder(commandLine, hub));
  // A preset's factor: recorded, else measured on its loaded network.
  const auto factorFor = [&](const std::string& key) -> std::optional<double> {
    if (source == LiveSpeedSource::recordsOrMeasure) {
      if (const auto recorded = records.find(key, machine))
        return recorded;
    }
    const auto config = *voxtrel::Nemotron3Config::preset(key);
    try {
      auto& models = loaded[key];
      if (!models)
        models = loadNemotronModels(commandLine, config, hub, machine.threadCount);
      const double factor = measureRealTimeFactor(config, models);
      if (source == LiveSpeedSource::measureAndRecord)
        records.record(key, machine, factor);
      return factor;
    } catch (const std::exception&) {
      // A preset that cannot be loaded or run is no candidate; the request then stands.
      return std::nullopt;
    }
  };
  const auto factorOf = [&](const std::string& key) {
    const auto factor = factorFor(key);
    // Only a preset that keeps up ends the search and runs; the others' networks are let go at
    // once, so that the search holds one network at a time (reloaded if it runs after all).
    if (!factor || *factor > kMaxRealTimeFactor)
      loaded.erase(key);
    return factor;
  };
  const auto choice = chooseLivePreset(requested, factorOf);

  LiveNemotron result;
  result.preset = choice.preset;
  result.changed = choice.preset != requested;
  result.config =
      result.changed ? *voxtrel::Nemotron3Config::preset(choice.preset) : settings.nemotronConfig;
  if (result.changed) {
    err.writeLine(diagnostics::livePresetTooSlow(requested, *choice.requestedFactor,
                                                 machine.threadCount, choice.preset,
                                                 choice.chosenFactor));
  }
  auto& models = loaded[result.preset];
  if (!models)
    models = loadNemotronModels(commandLine, result.config, hub, machine.threadCount);
  result.models = models;
  return result;
}

}  // namespace mervane::diarizer
