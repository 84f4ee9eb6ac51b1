/*
 * Wraps a DiarizerManager that is built with the default diarizer config and initialized with
 * downloaded models, and returns its speaker embedding as an optional voiceprint. create fetches
 * the models through a hub before constructing. extract trims the input to the voiceprint window
 * and zeroes non-finite samples. It returns no voiceprint when extraction throws or when the
 * result is all zero or not finite.
 */
#include "Voiceprinter.h"

#include <algorithm>
#include <cmath>

#include "Settings.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

Voiceprinter::Voiceprinter(voxtrel::DiarizerModels models)
    : manager_(voxtrel::DiarizerConfig::defaultConfig()) {
  // The models are loaded here, before any extract call reaches the manager.
  manager_.initialize(std::move(models));
}

std::unique_ptr<Voiceprinter> Voiceprinter::create(voxtrel::ModelHub& hub, bool ciVariableSet) {
  voxtrel::DiarizerModelsRequest request;
  request.ciVariableSet = ciVariableSet;
  return std::make_unique<Voiceprinter>(voxtrel::DiarizerModels::download(hub, request));
}

std::unique_ptr<Voiceprinter> Voiceprinter::create(const ModelAccess& access) {
  return create(*access.makeHub(), access.ciVariableSet);
}

std::optional<std::vector<float>> Voiceprinter::extract(std::span<const float> samples) {
  // Takes at most settings::voiceprintWindow samples from the start; shorter input is passed
  // whole, without padding.
  std::vector<float> window(
      samples.begin(),
      samples.begin() + std::min<std::size_t>(samples.size(), settings::voiceprintWindow));
  std::replace_if(
      window.begin(), window.end(), [](float s) { return !std::isfinite(s); }, 0.0f);
  try {
    auto voiceprint = manager_.extractSpeakerEmbedding(window);
    // An all-zero embedding has no direction, so cosineDistance would give 1 against every
    // reference.
    const bool allZero = std::all_of(voiceprint.begin(), voiceprint.end(),
                                     [](float value) { return value == 0.0f; });
    const bool finite = std::all_of(voiceprint.begin(), voiceprint.end(),
                                    [](float value) { return std::isfinite(value); });
    if (allZero || !finite) {
      return std::nullopt;
    }
    return voiceprint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mervane::diarizer
