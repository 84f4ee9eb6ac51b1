#pragma once
// The Nemotron 3 model bundle: finds or fetches one compiled network and its asset files (the
// learned silence embedding and, for the split graph, the CPU projection), loads them, owns the
// network's input arrays and output backings, and runs one model step.
//
// Two graph forms: `run` feeds the monolithic graph the mel chunk, the speaker cache and the FIFO
// with their valid lengths; `runSplit` projects the chunk on the CPU (1024 → 512) and feeds the
// split graph one packed sequence with an attention bias and an output mask. Both return speaker
// probabilities at 80 ms and at 10 ms (8 rows per frame) in packed order: valid cache frames,
// valid FIFO frames, the chunk's frames, padding.
//
// Thread-safety: one model step at a time (the bundle's lock); a step reads the streaming state
// and never changes it. The bundle is immutable after loading apart from the output backings,
// which a prediction that rejects them drops for good.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ModelRuntime/Model.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "VoxtrelAudio/Shared/ComputeUnits.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class ModelHub;

// Names of the bundle's files and of the cache marker.
struct Nemotron3Files {
  static constexpr const char* silenceEmbedding = "learnable_sil_emb.bin";
  static constexpr const char* projection = "pre_encode_proj_t.bin";
  static constexpr const char* releaseMarker = ".voxtrelaudio-nemotron3-weights";
  static constexpr const char* release = "ga-2026-09-23";
  static constexpr const char* repositoryName = "VoxtrelInference/nemotron-3-diarization-coreml";
  static constexpr int projectionRows = 1024;
};

class Nemotron3Models {
 public:
  struct Output {
    std::vector<float> predictions;         // packedFrames × 8, 80 ms frames
    std::vector<float> highResPredictions;  // packedFrames × 8 × 8, 10 ms frames
    std::vector<float> chunkEmbeddings;     // chunkEncFrames × 512
    int chunkLength = 0;                    // valid encoder frames of the chunk
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
  };

  // Cache root: `cacheDirectory`, else the hub's default models directory. Replaces a cache of
  // another release, downloads what is missing, then loads. `threadCount` as for `load`.
  static std::shared_ptr<Nemotron3Models> loadFromHuggingFace(
      ModelHub& hub, const Nemotron3Config& config,
      const std::optional<std::filesystem::path>& cacheDirectory, ComputeUnits computeUnits,
      const ProgressHandler& progressHandler = {}, int threadCount = 0);
  // The model is directory / modelFileName; the assets lie in `directory`. `threadCount`: the
  // runtime's worker threads, 0 for all hardware threads.
  static std::shared_ptr<Nemotron3Models> load(const Nemotron3Config& config,
                                               const std::filesystem::path& directory,
                                               ComputeUnits computeUnits, int threadCount = 0);
  // Model folder (or its .mlpackage beside it) and assets folder given separately.
  static std::shared_ptr<Nemotron3Models> loadFolders(const Nemotron3Config& config,
                                                      const std::filesystem::path& modelFolder,
                                                      const std::filesystem::path& assetsFolder,
                                                      ComputeUnits computeUnits,
                                                      int threadCount = 0);

  ~Nemotron3Models();
  Nemotron3Models(const Nemotron3Models&) = delete;
  Nemotron3Models& operator=(const Nemotron3Models&) = delete;

  // `chunk`: mel features, frame-major, chunkMelFrames × 128 (shorter is zero-padded);
  // `chunkLength`: its valid mel frames. Throw Nemotron3Error or the runtime's error.
  Output run(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
             const Nemotron3Config& config);
  Output runSplit(std::span<const float> chunk, int chunkLength,
                  const Nemotron3StreamingState& state, const Nemotron3Config& config);

  const modelruntime::Model& model() const { return *model_; }
  const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
  const std::optional<std::vector<float>>& preEncodeProjection() const {
    return preEncodeProjection_;
  }
  double compilationDuration() const { return compilationDuration_; }
  bool usesOutputBackings() const;

 private:
  struct Arrays;
  Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<modelruntime::Model> model,
                  std::vector<float> silenceEmbedding, std::optional<std::vector<float>> projection,
                  double compilationDuration);

  modelruntime::NamedArrays predict(const modelruntime::NamedArrays& inputs);
  // Predicts with the filled inputs and reads both predictions (and the monolithic embeddings).
  void predictAndRead(Output& output);
  void readPredictions(const modelruntime::NamedArrays& outputs, Output& output) const;

  std::shared_ptr<modelruntime::Model> model_;
  std::vector<float> silenceEmbedding_;
  std::optional<std::vector<float>> preEncodeProjection_;
  double compilationDuration_ = 0;
  std::unique_ptr<Arrays> arrays_;
  mutable std::mutex mutex_;
  Logger logger_{"Nemotron3Models"};
};

}  // namespace voxtrel
