/*
 * Turns command-line option values into engine settings. Each option is read with a fallback,
 * lowercased and looked up. A missing or unknown value yields a default instead of an error, so
 * every field of the result is filled.
 */
#include "Settings.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace mervane::diarizer {

namespace {

// An absent option takes `fallback`, which is lowercased as well. The empty fallback used for
// --engine and --variant matches no name and so selects the default.
std::string loweredValue(const CommandLine& commandLine, std::string_view name,
                         std::string_view fallback) {
  return lowercased(commandLine.value(name).value_or(std::string(fallback)));
}

// liveEngineNamed searches this list in order, so an engine left out of it is never recognised by
// name.
constexpr std::array kLiveEngines = {LiveEngine::nemotron, LiveEngine::lseend,
                                     LiveEngine::sortformer};

}  // namespace

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<voxtrel::ModelNames::LSEEND::Variant> lseendVariantNamed(std::string_view text) {
  using Variant = voxtrel::ModelNames::LSEEND::Variant;
  if (text == "ami")
    return Variant::ami;
  if (text == "callhome")
    return Variant::callhome;
  if (text == "dihard2")
    return Variant::dihard2;
  if (text == "dihard3")
    return Variant::dihard3;
  return std::nullopt;
}

std::string_view rawValue(LiveEngine engine) {
  switch (engine) {
    case LiveEngine::nemotron:
      return "nemotron";
    case LiveEngine::lseend:
      return "lseend";
    case LiveEngine::sortformer:
      return "sortformer";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "nemotron";
}

std::optional<LiveEngine> liveEngineNamed(std::string_view text) {
  for (const auto engine : kLiveEngines) {
    if (rawValue(engine) == text) {
      return engine;
    }
  }
  return std::nullopt;
}

EngineSettings resolveEngineSettings(const CommandLine& commandLine) {
  EngineSettings resolved;
  // No option changes the streaming config.
  resolved.streamingConfig = voxtrel::SortformerConfig::balancedV2_1();
  resolved.liveEngineParsed = liveEngineNamed(loweredValue(commandLine, "--engine", ""));
  // liveEngineParsed stays empty for an unknown or absent name, so callers can tell a named engine
  // from the fallback.
  resolved.liveEngine = resolved.liveEngineParsed.value_or(LiveEngine::nemotron);
  // The label names what runs: an unknown name runs "low" and is labelled so.
  const auto presetName = loweredValue(commandLine, "--preset", "low");
  const auto preset = voxtrel::Nemotron3Config::preset(presetName);
  // preset() receives the lowercased name, so "Fast128" finds the same preset as "fast128" and is
  // stored in lower case.
  resolved.nemotronPresetName = preset ? presetName : "low";
  resolved.nemotronConfig = preset.value_or(voxtrel::Nemotron3Config::low());
  resolved.lseendVariant = lseendVariantNamed(loweredValue(commandLine, "--variant", ""))
                               .value_or(voxtrel::ModelNames::LSEEND::kDefaultVariant);
  resolved.lseendStep =
      voxtrel::ModelNames::LSEEND::stepSize(commandLine.integer("--step").value_or(1))
          .value_or(voxtrel::ModelNames::LSEEND::StepSize::step100ms);
  // The offline engine name is stored lowercased, without checking it against any list.
  resolved.offlineEngine = loweredValue(commandLine, "--offline-engine", "nemotron");
  resolved.offlineNemotronConfig =
      voxtrel::Nemotron3Config::preset(loweredValue(commandLine, "--offline-preset", "fast128"))
          .value_or(voxtrel::Nemotron3Config::fast128());
  return resolved;
}

}  // namespace mervane::diarizer
