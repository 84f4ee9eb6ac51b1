#pragma once
// The voiceprint of a few seconds of one speaker's audio, from the engine library's speaker
// embedding. `VoiceprintExtractor` is what the voiceprint rules need of it, so that they run
// with any source of voiceprints.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ModelAccess.h"
#include "VoxtrelAudio/Diarizer/Core/DiarizerManager.h"

namespace voxtrel {
class ModelHub;
}

namespace mervane::diarizer {

class VoiceprintExtractor {
 public:
  virtual ~VoiceprintExtractor() = default;
  // The voiceprint of the first `voiceprintWindow` samples; absent when none comes out.
  virtual std::optional<std::vector<float>> extract(std::span<const float> samples) = 0;
};

// Thread-safe (the manager's lock).
class Voiceprinter final : public VoiceprintExtractor {
 public:
  explicit Voiceprinter(voxtrel::DiarizerModels models);

  // Fetches (when missing) and loads the embedding models through `hub`; throws their errors.
  static std::unique_ptr<Voiceprinter> create(voxtrel::ModelHub& hub, bool ciVariableSet);
  // The same through a hub of its own.
  static std::unique_ptr<Voiceprinter> create(const ModelAccess& access);

  // Never fails outward: an extraction error, an all-zero result or a result that is not finite
  // gives no voiceprint. Samples that are not finite count as silence.
  std::optional<std::vector<float>> extract(std::span<const float> samples) override;

 private:
  voxtrel::DiarizerManager manager_;
};

}  // namespace mervane::diarizer
