/*
 * Holds the compiled Sortformer network together with six input arrays sized once from the config,
 * and runs one streaming step. runMainModel checks that the chunk, speaker cache and FIFO lengths
 * fit. It then copies them and their lengths into those arrays, predicts, and extracts the
 * predictions, the chunk's pre-encoder length and its embeddings. Loading goes through a model
 * hub, which picks compute units from the config and the machine's memory unless they are given,
 * and times the load. embeddedConfig reads the five streaming sizes from the model's metadata so
 * that they can be compared with a diarizer's config.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerModels.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

namespace {

using modelruntime::ElementType;
using modelruntime::MultiArray;
using modelruntime::NamedArrays;

// Formats one double into a 32-byte buffer; snprintf truncates any longer output.
std::string fixed(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Returns the value under key as an int only when the entire text parses: "188" gives 188, while
// "188x" or " 188" give nothing.
std::optional<int> decimal(const std::map<std::string, std::string>& metadata,
                           const std::string& key) {
  const auto it = metadata.find(key);
  if (it == metadata.end())
    return std::nullopt;
  int value = 0;
  const auto& text = it->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Partial parses and out-of-range values are rejected alike.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The output under `name` + "_out", else under `name`.
const MultiArray* findOutput(const NamedArrays& outputs, const std::string& name) {
  // The suffixed name wins when a model provides both.
  if (const auto it = outputs.find(name + "_out"); it != outputs.end())
    return &it->second;
  if (const auto it = outputs.find(name); it != outputs.end())
    return &it->second;
  return nullptr;
}

const MultiArray& requireOutput(const NamedArrays& outputs, const std::string& name,
                                const char* missing) {
  const MultiArray* array = findOutput(outputs, name);
  // The given message, naming the outputs looked for, becomes the error's text.
  if (!array)
    throw SortformerError(SortformerErrorCase::inferenceFailed, {missing});
  return *array;
}

void checkFits(int frames, const AlignedArray& array, const char* what) {
  // Dimension 1 is the row count of a {1, rows, width} input; negative lengths are rejected too.
  if (frames < 0 || frames > array.array.shape()[1]) {
    throw SortformerError(
        SortformerErrorCase::invalidState,
        {std::string(what) + " of " + std::to_string(frames) +
         " frames does not fit the model input of " + std::to_string(array.array.shape()[1])});
  }
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, CompiledModel model,
                                   double duration)
    : mainModel(std::move(model)), compilationDuration(duration), config_(config) {
  // Each input is allocated once here and refilled on every runMainModel call; the three length
  // inputs each hold a single Int32.
  const std::int64_t dims = config.preEncoderDims;
  chunkArray =
      memoryOptimizer.make({1, config.chunkMelFrames(), config.melFeatures}, ElementType::Float32);
  chunkLengthArray = memoryOptimizer.make({1}, ElementType::Int32);
  fifoArray = memoryOptimizer.make({1, config.fifoLen, dims}, ElementType::Float32);
  fifoLengthArray = memoryOptimizer.make({1}, ElementType::Int32);
  spkcacheArray = memoryOptimizer.make({1, config.spkcacheLen, dims}, ElementType::Float32);
  spkcacheLengthArray = memoryOptimizer.make({1}, ElementType::Int32);
}

double SortformerModels::physicalMemoryGiB() {
  // Physical page count × page size, in units of 2^30 bytes.
  return static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
         static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0 * 1024.0);
}

ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                       double memoryGiB) {
  using Variant = SortformerConfig::Variant;
  const bool highContext = config.modelVariant == Variant::highContextV2 ||
                           config.modelVariant == Variant::highContextV2_1;
  // Only the two high-context variants in fp16, on machines under 8 GiB, fall back to the CPU;
  // e.g. 7.5 GiB logs "7.5GB" and returns cpuOnly.
  if (highContext && config.precision == SortformerConfig::ModelPrecision::fp16 &&
      memoryGiB < 8.0) {
    Logger("SortformerModels")
        .warning("Loading large fp16 " +
                 std::string(ModelNames::Sortformer::name(*config.modelVariant)) + " head on " +
                 fixed("%.1f", memoryGiB) +
                 "GB machine in fp32 (compute units cpuOnly): too little memory for the large "
                 "network in half precision. Choose the palettized precision for the smaller "
                 "~330MB build, or pass compute units explicitly to override.");
    return ComputeUnits::cpuOnly;
  }
  return ComputeUnits::all;
}

SortformerModels SortformerModels::loadFromHuggingFace(
    ModelHub& hub, const SortformerConfig& config,
    const std::optional<std::filesystem::path>& cacheDirectory,
    std::optional<ComputeUnits> computeUnits, const ProgressHandler& progressHandler,
    int threadCount) {
  const Logger logger("SortformerModels");
  logger.info("Loading Sortformer models from HuggingFace...");
  const auto bundle = ModelNames::Sortformer::bundle(config);
  // A configuration with no bundle name cannot be requested from the hub.
  if (!bundle) {
    throw SortformerError(SortformerErrorCase::modelLoadFailed,
                          {"Unsupported Sortformer configuration"});
  }
  logger.info("Downloading Sortformer models from HuggingFace from bundle: " + *bundle + "...");

  ModelRequest request;
  request.repo = Repo::sortformer;
  request.modelNames = {*bundle};
  request.directory = cacheDirectory;
  // Explicit compute units override the memory-based recommendation.
  request.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
  request.variant = *bundle;
  request.progressHandler = progressHandler;

  // The timing spans the hub's download and load, and the result is stored as the models'
  // compilation duration.
  const auto start = std::chrono::steady_clock::now();
  auto models = hub.loadModelsWithRecovery<CompiledModel>(
      request, [threadCount](const std::filesystem::path& path, ComputeUnits units) {
        return modelruntime::Model::load(path.string(), modelConfiguration(units, threadCount));
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto it = models.find(*bundle);
  // A missing entry and an empty loaded model are both treated as load failures.
  if (it == models.end() || !it->second) {
    throw SortformerError(SortformerErrorCase::modelLoadFailed,
                          {"Failed to load Sortformer models from HuggingFace"});
  }
  logger.info("Sortformer models loaded from HuggingFace in " + fixed("%.2f", seconds) + "s");
  return SortformerModels(config, it->second, seconds);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel->description().metadata;
  const auto chunkLen = decimal(metadata, "chunk_len");
  const auto left = decimal(metadata, "chunk_left_context");
  const auto right = decimal(metadata, "chunk_right_context");
  const auto fifo = decimal(metadata, "fifo_len");
  const auto cache = decimal(metadata, "spkcache_len");
  // All five keys must parse; a single missing or malformed value discards the whole embedded
  // config.
  if (!chunkLen || !left || !right || !fifo || !cache)
    return std::nullopt;
  return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
    int spkcacheLength, std::span<const float> fifo, int fifoLength) {
  // All three lengths are checked before any array is written, so a rejected call leaves every
  // input unchanged.
  checkFits(chunkLength, chunkArray, "A chunk");
  checkFits(spkcacheLength, spkcacheArray, "A speaker cache");
  checkFits(fifoLength, fifoArray, "A FIFO");
  chunkArray.fillRows(chunk, chunkLength);
  chunkLengthArray.setInt(chunkLength);
  spkcacheArray.fillRows(spkcache, spkcacheLength);
  spkcacheLengthArray.setInt(spkcacheLength);
  fifoArray.fillRows(fifo, fifoLength);
  fifoLengthArray.setInt(fifoLength);

  NamedArrays outputs;
  try {
    // Each data array is passed together with its length input; the same arrays are reused on
    // every call.
    outputs = mainModel->predict({{"chunk", chunkArray.array},
                                  {"chunk_lengths", chunkLengthArray.array},
                                  {"spkcache", spkcacheArray.array},
                                  {"spkcache_lengths", spkcacheLengthArray.array},
                                  {"fifo", fifoArray.array},
                                  {"fifo_lengths", fifoLengthArray.array}});
  } catch (const modelruntime::ModelRuntimeError& error) {
    // Runtime errors become inferenceFailed, with the runtime's message as their text.
    throw SortformerError(SortformerErrorCase::inferenceFailed, {std::string(error.what())});
  }
  const auto& preds =
      requireOutput(outputs, "speaker_preds", "Missing speaker_preds or speaker_preds_out");
  const auto& lengths = requireOutput(outputs, "chunk_pre_encoder_lengths",
                                      "Missing chunk_pre_encoder_lengths or "
                                      "chunk_pre_encoder_lengths_out");
  const auto& embeddings =
      requireOutput(outputs, "chunk_pre_encoder_embs", "Missing chunk_pre_encoder_embs_out");

  MainModelOutput result;
  result.predictions = preds.toFloats();
  // An empty lengths output is read as a chunk length of 0.
  result.chunkLength = lengths.count() > 0 ? lengths.intAt(0) : 0;
  result.chunkEmbeddings = embeddings.toFloats();  // Float16 widens here
  // Embeddings beyond chunkLength rows are trimmed, and a negative length keeps none; e.g. a
  // length of 14 keeps 14 × preEncoderDims values, while shorter outputs are left as they are.
  const auto wanted = static_cast<std::size_t>(std::max(result.chunkLength, 0)) *
                      static_cast<std::size_t>(config_.preEncoderDims);
  if (result.chunkEmbeddings.size() > wanted)
    result.chunkEmbeddings.resize(wanted);
  return result;
}

}  // namespace voxtrel
