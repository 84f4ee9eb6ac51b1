#pragma once
// The loaded Sortformer network and its input arrays, allocated once and refilled for every
// chunk. Loading goes through the model hub (download, cache, recovery from a corrupt cache).
// A value owned by one diarizer; `runMainModel` refills the shared input arrays, so calls must
// not overlap (the diarizer calls it under its lock).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/AlignedArrayAllocator.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace voxtrel {

struct SortformerModels {
  // The chunking the network was exported with, from its creator metadata.
  struct EmbeddedConfig {
    int chunkLen = 0;
    int chunkLeftContext = 0;
    int chunkRightContext = 0;
    int fifoLen = 0;
    int spkcacheLen = 0;

    bool operator==(const EmbeddedConfig&) const = default;
  };

  struct MainModelOutput {
    // Frame-major, numSpeakers per frame: valid cache frames, valid FIFO frames, chunk frames.
    std::vector<float> predictions;
    // chunkLength frames of preEncoderDims values.
    std::vector<float> chunkEmbeddings;
    int chunkLength = 0;
  };

  SortformerModels(const SortformerConfig& config, CompiledModel mainModel,
                   double compilationDuration);
  // Moved, never copied: a copy would share the input arrays with the original.
  SortformerModels(SortformerModels&&) = default;
  SortformerModels& operator=(SortformerModels&&) = default;
  SortformerModels(const SortformerModels&) = delete;
  SortformerModels& operator=(const SortformerModels&) = delete;

  // Fetches (when needed) and loads the bundle of the configuration's variant and precision.
  // Without compute units, `recommendedComputeUnits` decides. Throws `SortformerError` without a
  // variant; download and load errors pass through as the hub reports them. `threadCount`: the
  // runtime's worker threads, 0 for all hardware threads.
  static SortformerModels loadFromHuggingFace(
      ModelHub& hub, const SortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      std::optional<ComputeUnits> computeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {}, int threadCount = 0);

  // `cpuOnly` for the large fp16 high-context heads on machines with less than 8 GiB of memory,
  // else `all`.
  static ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                              double memoryGiB = physicalMemoryGiB());
  static double physicalMemoryGiB();

  // Absent unless the metadata holds all five keys as decimal numbers.
  std::optional<EmbeddedConfig> embeddedConfig() const;

  // One prediction: `chunk` holds chunkLength mel frames, the stores their lengths in frames.
  // Throws `SortformerError` (inferenceFailed) when the network fails or lacks an output.
  MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength,
                               std::span<const float> spkcache, int spkcacheLength,
                               std::span<const float> fifo, int fifoLength);

  CompiledModel mainModel;
  double compilationDuration = 0.0;
  AlignedArrayAllocator memoryOptimizer;
  AlignedArray chunkArray;
  AlignedArray chunkLengthArray;
  AlignedArray fifoArray;
  AlignedArray fifoLengthArray;
  AlignedArray spkcacheArray;
  AlignedArray spkcacheLengthArray;

 private:
  SortformerConfig config_;
};

}  // namespace voxtrel
