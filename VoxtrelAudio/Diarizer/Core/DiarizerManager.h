#pragma once
// The speaker-embedding manager of the voiceprint path: holds the loaded networks and turns up
// to ten seconds of one speaker's 16 kHz audio into a 256-value embedding.
//
//   DiarizerManager manager(DiarizerConfig::defaultConfig());
//   manager.initialize(DiarizerModels::download(hub));
//   std::vector<float> embedding = manager.extractSpeakerEmbedding(samples);
//
// Thread-safe: every member takes the manager's lock; the extractor has its own lock, taken
// while the manager's is held (manager, then extractor).

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Core/DiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Core/DiarizerModels.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class EmbeddingExtractor;

class DiarizerManager {
 public:
  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
  ~DiarizerManager();
  DiarizerManager(const DiarizerManager&) = delete;
  DiarizerManager& operator=(const DiarizerManager&) = delete;

  const DiarizerConfig& config() const { return config_; }

  void initialize(DiarizerModels models);

  // The embedding of `audio` (samples at 16 kHz) under a mask of all frames, unnormalised.
  // Throws `DiarizerError`: `notInitialized` before `initialize`, `processingFailed` when the
  // segmentation network declares no usable "segments" shape, `embeddingExtractionFailed` when
  // nothing comes out; prediction errors pass through.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

 private:
  std::mutex lock_;
  Logger logger_{"Diarizer"};
  const DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  std::unique_ptr<EmbeddingExtractor> embeddingExtractor_;
};

}  // namespace voxtrel
