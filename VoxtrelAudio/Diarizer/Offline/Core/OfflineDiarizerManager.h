#pragma once
// Entry point of the offline diarization pipeline. `prepare` runs all neural work over a
// recording: segmentation and embedding extraction with PLDA features, as two concurrent workers
// joined by an unbounded stream of analysis windows. `cluster` runs everything else on the
// prepared value (agglomerative warm start, VBx, speaker-count repair, assignment,
// reconstruction, the optional export), so one prepared value may be clustered several times by
// managers with other clustering settings and the same models.
//
//   OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig(), hub);
//   manager.prepareModels();
//   DiarizationResult result = manager.process(path);
//
// Not thread-safe: one manager serves one caller at a time. The progress callback runs on the
// segmentation worker's thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Core/DiarizationResult.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

// (windows done, windows expected).
using PreparationProgress = std::function<void(int done, int expected)>;

class OfflineDiarizerManager {
 public:
  // `hub` fetches the models when `prepareModels` runs; without one a hub over the process
  // environment is made when first needed.
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config,
                                  std::shared_ptr<ModelHub> hub = nullptr);

  void initialize(OfflineDiarizerModels models);

  // Loads the models once (again with `forceRedownload`, after removing the cached repository);
  // a failed load is retried once after removing the cached repository. Prewarms the networks.
  void prepareModels(const std::optional<std::filesystem::path>& directory = {},
                     std::optional<ComputeUnits> computeUnits = {}, bool forceRedownload = false);

  // Validates the configuration, loads the models when needed and runs both workers. The first
  // error of either worker ends both and is thrown; `stop` cancels both between batches.
  PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                              double audioLoadingSeconds = 0.0,
                              const PreparationProgress& progressCallback = {},
                              std::stop_token stop = {});
  PreparedDiarization prepare(std::vector<float> audio,
                              const PreparationProgress& progressCallback = {});

  // Throws OfflineDiarizationError (modelNotLoaded before any model, noSpeechDetected without
  // embeddings) and the export's file-system error.
  DiarizationResult cluster(const PreparedDiarization& prepared);

  // prepare, then cluster. The file form decodes the file to a temporary disk-backed source at
  // the configured sample rate and always deletes it afterwards.
  DiarizationResult process(const std::filesystem::path& file,
                            const PreparationProgress& progressCallback = {});
  DiarizationResult process(std::vector<float> audio,
                            const PreparationProgress& progressCallback = {});
  DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource,
                            double audioLoadingSeconds = 0.0,
                            const PreparationProgress& progressCallback = {});

 private:
  ModelHub& hub();
  void loadAndPrewarm(const std::optional<std::filesystem::path>& directory,
                      std::optional<ComputeUnits> computeUnits);
  void removeCachedRepository(const std::optional<std::filesystem::path>& directory,
                              const std::string& warning);
  void prewarm();

  Logger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::shared_ptr<ModelHub> hub_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace voxtrel
