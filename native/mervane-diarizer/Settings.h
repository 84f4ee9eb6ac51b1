#pragma once
// Values fixed at start-up: the program-wide constants and the engine settings resolved once from
// the command line. Nothing changes them afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/ModelNames.h"

namespace mervane::diarizer {

namespace settings {
inline constexpr int sampleRate = 16000;
inline constexpr int voiceprintWindow = 160000;
inline constexpr int voiceprintMinSamples = 48000;
inline constexpr int reidMinSamples = 4800;
inline constexpr std::string_view unverifiedSpeakerId = "live-unverified";
inline constexpr float verifyMaxDistance = 0.35f;
inline constexpr int verifyMinMs = 2000;
inline constexpr float reidMaxDistanceDefault = 0.8f;
inline constexpr float reidMinMarginDefault = 0.0f;
inline constexpr float nemotronReidMaxDistance = 0.6f;
inline constexpr float nemotronReidMinMargin = 0.05f;
inline constexpr float identifyMaxDistanceDefault = 0.8f;
inline constexpr float identifyMinMarginDefault = 0.05f;
inline constexpr int splitMinSegmentMs = 3000;
inline constexpr int splitMinPieceMs = 700;
}  // namespace settings

// Option values are matched in any letter case.
std::string lowercased(std::string text);

// "ami", "callhome", "dihard2", "dihard3" (lower case).
std::optional<voxtrel::ModelNames::LSEEND::Variant> lseendVariantNamed(std::string_view text);

enum class LiveEngine { nemotron, lseend, sortformer };

// "nemotron", "lseend", "sortformer".
std::string_view rawValue(LiveEngine engine);
std::optional<LiveEngine> liveEngineNamed(std::string_view rawValue);

struct EngineSettings {
  voxtrel::SortformerConfig streamingConfig;
  LiveEngine liveEngine = LiveEngine::nemotron;
  // What "--engine" named, when it named a known engine.
  std::optional<LiveEngine> liveEngineParsed;
  voxtrel::Nemotron3Config nemotronConfig;
  // Key of the preset in `nemotronConfig` ("low" when "--preset" is absent or unknown), for the
  // live engine label.
  std::string nemotronPresetName;
  voxtrel::ModelNames::LSEEND::Variant lseendVariant = voxtrel::ModelNames::LSEEND::kDefaultVariant;
  voxtrel::ModelNames::LSEEND::StepSize lseendStep = voxtrel::ModelNames::LSEEND::kDefaultStepSize;
  std::string offlineEngine;
  voxtrel::Nemotron3Config offlineNemotronConfig;
};

// Start-up step 2. No option value can make it fail: unknown values select the defaults.
EngineSettings resolveEngineSettings(const CommandLine& commandLine);

}  // namespace mervane::diarizer
