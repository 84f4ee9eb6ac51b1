// The bundle's arrays and its model step in both graph forms.

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"

namespace voxtrel {

using modelruntime::ElementType;
using modelruntime::MultiArray;
using modelruntime::NamedArrays;

namespace {

// Output names read back after each step. The embeddings output exists only in the full graph.
constexpr const char* kPredsName = "speaker_preds";
constexpr const char* kHighResName = "speaker_preds_10ms";
constexpr const char* kEmbeddingsName = "chunk_pre_encode_embs";
// Attention bias given to packed frames past the valid ones; valid frames get 0.
constexpr float kMaskedBias = -30000.0f;
// Byte alignment of every input buffer. Allocation sizes are rounded up to it.
constexpr std::size_t kAlignment = 64;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero-filled Float32 storage on a cache-line boundary, wrapped as a dense array.
class AlignedArray {
 public:
  explicit AlignedArray(std::vector<std::int64_t> shape) {
    std::size_t count = 1;
    for (const auto d : shape) {
      count *= static_cast<std::size_t>(d);
    }
    // Rounds up to a multiple of 64 bytes, as aligned_alloc requires: 100 floats (400 bytes)
    // become 448.
    const std::size_t bytes = (count * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    storage_.reset(
        static_cast<float*>(std::aligned_alloc(kAlignment, std::max(bytes, kAlignment))));
    if (!storage_) {
      throw std::bad_alloc();
    }
    // Zeroes the padding bytes as well as the count floats.
    std::memset(storage_.get(), 0, bytes);
    count_ = count;
    array_ = MultiArray::wrap(storage_.get(), std::move(shape), ElementType::Float32);
  }

  float* data() { return storage_.get(); }
  std::size_t count() const { return count_; }
  const MultiArray& array() const { return array_; }

  // Copies `values` (at most count() of them) and zeroes the rest.
  void fill(std::span<const float> values) {
    const std::size_t n = std::min(values.size(), count_);
    std::memcpy(storage_.get(), values.data(), n * sizeof(float));
    std::memset(storage_.get() + n, 0, (count_ - n) * sizeof(float));
  }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> storage_;
  std::size_t count_ = 0;
  MultiArray array_;
};

// Writes the first element as an int32, so the array must be Int32, as the three length arrays
// are.
void setLength(MultiArray& array, int value) {
  *static_cast<std::int32_t*>(array.data()) = static_cast<std::int32_t>(value);
}

// Returns the type the model declares for an output, which sets the element type of that output's
// backing. Falls back to Float16 when the output is not described.
ElementType declaredType(const modelruntime::Model& model, const std::string& name) {
  for (const auto& output : model.description().outputs) {
    if (output.name == name) {
      return output.type;
    }
  }
  return ElementType::Float16;
}

// Walks the strides in logical order, widening 16-bit values; a dense Float32 array is one copy.
void readFloats(const MultiArray& array, std::vector<float>& out) {
  const auto count = static_cast<std::size_t>(array.count());
  out.resize(count);
  if (array.elementType() == ElementType::Float32 && array.isDense()) {
    std::memcpy(out.data(), array.data(), count * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = array.floatAt(static_cast<std::int64_t>(i));
  }
}

}  // namespace

// Buffers built once per models object and reused on every step. The full graph feeds chunk,
// cache, FIFO and their lengths. The split graph instead feeds packed embeddings with an attention
// bias and an output mask. All buffers start zero-filled.
struct Nemotron3Models::Arrays {
  Arrays(const Nemotron3Config& config, const modelruntime::Model& model)
      : chunk({1, config.chunkMelFrames(), config.melFeatures}),
        spkcache({1, config.spkcacheLen, config.preEncoderDims}),
        fifo({1, config.fifoLen, config.preEncoderDims}),
        chunkLength({1}, ElementType::Int32),
        spkcacheLength({1}, ElementType::Int32),
        fifoLength({1}, ElementType::Int32) {
    const std::int64_t packedFrames = config.packedFrames();
    const std::int64_t speakers = config.numSpeakers;
    // Backings are pre-sized outputs offered to the model, and their types follow the model's own
    // declarations.
    backings.emplace(kPredsName,
                     MultiArray({1, packedFrames, speakers}, declaredType(model, kPredsName)));
    // High-resolution predictions have upsampleFactor rows per packed frame.
    backings.emplace(kHighResName, MultiArray({1, packedFrames * config.upsampleFactor, speakers},
                                              declaredType(model, kHighResName)));
    if (config.splitGraph) {
      packed.emplace(std::vector<std::int64_t>{1, packedFrames, config.preEncoderDims});
      attnBias.emplace(std::vector<std::int64_t>{1, 1, 1, packedFrames});
      outputMask.emplace(std::vector<std::int64_t>{1, packedFrames, 1});
      inputs = {{"packed", packed->array()},
                {"attn_bias", attnBias->array()},
                {"output_mask", outputMask->array()}};
    } else {
      // Embeddings are a model output only in the full graph; the split path computes them on the
      // CPU.
      backings.emplace(kEmbeddingsName,
                       MultiArray({1, config.chunkEncFrames(), config.preEncoderDims},
                                  declaredType(model, kEmbeddingsName)));
      inputs = {{"chunk", chunk.array()},       {"chunk_lengths", chunkLength},
                {"spkcache", spkcache.array()}, {"spkcache_lengths", spkcacheLength},
                {"fifo", fifo.array()},         {"fifo_lengths", fifoLength}};
    }
  }

  AlignedArray chunk;
  AlignedArray spkcache;
  AlignedArray fifo;
  MultiArray chunkLength;
  MultiArray spkcacheLength;
  MultiArray fifoLength;
  std::optional<AlignedArray> packed;
  std::optional<AlignedArray> attnBias;
  std::optional<AlignedArray> outputMask;
  NamedArrays inputs;
  // The prediction options: output name → backing. Emptied for good when rejected.
  NamedArrays backings;
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config,
                                 std::shared_ptr<modelruntime::Model> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> projection,
                                 double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(projection)),
      compilationDuration_(compilationDuration),
      arrays_(std::make_unique<Arrays>(config, *model_)) {}

Nemotron3Models::~Nemotron3Models() = default;

// Takes the lock because predict may clear the backings during a step.
bool Nemotron3Models::usesOutputBackings() const {
  std::scoped_lock lock(mutex_);
  return !arrays_->backings.empty();
}

// Called with mutex_ held by run or runSplit. A failure with backings logs a warning, clears the
// backings for the object's lifetime, and retries without them; errors from that retry propagate.
// A failure when backings are already empty is rethrown.
NamedArrays Nemotron3Models::predict(const NamedArrays& inputs) {
  try {
    return model_->predict(inputs, arrays_->backings);
  } catch (const std::exception& error) {
    if (arrays_->backings.empty()) {
      throw;
    }
    logger_.warning(std::string("Output backings rejected (") + error.what() +
                    "); retrying without them");
    arrays_->backings.clear();
  }
  return model_->predict(inputs);
}

// Times prediction and readback separately into the output.
void Nemotron3Models::predictAndRead(Output& output) {
  auto start = Clock::now();
  const NamedArrays outputs = predict(arrays_->inputs);
  output.predictSeconds = secondsSince(start);
  start = Clock::now();
  readPredictions(outputs, output);
  output.readbackSeconds = secondsSince(start);
}

// Each output is taken from the returned map, or else from its backing, which the model fills in
// place. An output absent from both throws inferenceFailed. Embeddings are read only when there is
// no projection, since runSplit computes them itself.
void Nemotron3Models::readPredictions(const NamedArrays& outputs, Output& output) const {
  const auto read = [&](const char* name, std::vector<float>& out) {
    auto found = outputs.find(name);
    if (found == outputs.end()) {
      found = arrays_->backings.find(name);
      if (found == arrays_->backings.end()) {
        throw Nemotron3Error(Nemotron3ErrorCase::inferenceFailed,
                             {std::string("Missing ") + name + " output"});
      }
    }
    readFloats(found->second, out);
  };
  read(kPredsName, output.predictions);
  read(kHighResName, output.highResPredictions);
  if (!preEncodeProjection_) {
    read(kEmbeddingsName, output.chunkEmbeddings);
  }
}

// Full-graph step: copies the chunk, cache and FIFO into the fixed inputs, zero-padded past the
// given values, then sets the three lengths and predicts.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, int chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) {
  std::scoped_lock lock(mutex_);
  Output output;
  const auto start = Clock::now();
  arrays_->chunk.fill(chunk);
  arrays_->spkcache.fill(state.spkcache);
  arrays_->fifo.fill(state.fifo);
  setLength(arrays_->chunkLength, chunkLength);
  setLength(arrays_->spkcacheLength, state.spkcacheLength);
  setLength(arrays_->fifoLength, state.fifoLength);
  output.inputPrepSeconds = secondsSince(start);
  predictAndRead(output);
  // Counts encoder frames rounding up: 100 mel frames with a factor of 8 give 13.
  output.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
  return output;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, int chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) {
  std::scoped_lock lock(mutex_);
  // The packed buffers and the projection both exist only for split configurations.
  if (!arrays_->packed || !preEncodeProjection_) {
    throw Nemotron3Error(Nemotron3ErrorCase::invalidState,
                         {"runSplit called on a non-split configuration"});
  }
  Output output;
  const auto start = Clock::now();
  const int width = config.preEncoderDims;
  const int rows = config.chunkEncFrames();
  const int stacked = config.subsamplingFactor * config.melFeatures;
  // Each row of the chunk buffer is subsamplingFactor consecutive mel frames stacked together, so
  // the chunk reads as rows × stacked. Multiplied by the stacked × width projection, it gives rows
  // × width embeddings.
  arrays_->chunk.fill(chunk);
  output.chunkEmbeddings.resize(static_cast<std::size_t>(rows) * width);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, width, stacked, 1.0f,
              arrays_->chunk.data(), stacked, preEncodeProjection_->data(), width, 0.0f,
              output.chunkEmbeddings.data(), width);

  // Lengths are clamped to the configured capacities and to the chunk's encoder rows. The state
  // vectors must hold at least cacheFrames and fifoFrames rows of width floats.
  const int cacheFrames = std::clamp(state.spkcacheLength, 0, config.spkcacheLen);
  const int fifoFrames = std::clamp(state.fifoLength, 0, config.fifoLen);
  const int chunkFrames =
      std::clamp((chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor, 0, rows);
  const std::size_t frameBytes = static_cast<std::size_t>(width) * sizeof(float);
  float* packed = arrays_->packed->data();
  // Packs the cache, then the FIFO, then the chunk embeddings back to back: with 10 cache, 5 FIFO
  // and 13 chunk frames, the first 28 packed frames are valid.
  std::memcpy(packed, state.spkcache.data(), cacheFrames * frameBytes);
  packed += static_cast<std::size_t>(cacheFrames) * width;
  std::memcpy(packed, state.fifo.data(), fifoFrames * frameBytes);
  packed += static_cast<std::size_t>(fifoFrames) * width;
  std::memcpy(packed, output.chunkEmbeddings.data(), chunkFrames * frameBytes);
  packed += static_cast<std::size_t>(chunkFrames) * width;
  const std::size_t valid = static_cast<std::size_t>(cacheFrames + fifoFrames + chunkFrames);
  const std::size_t packedFrames = static_cast<std::size_t>(config.packedFrames());
  // The tail is zeroed on every step, so values left by a longer earlier step do not remain.
  std::memset(packed, 0, (packedFrames - valid) * frameBytes);
  float* bias = arrays_->attnBias->data();
  float* mask = arrays_->outputMask->data();
  // Valid frames get bias 0 and mask 1; the padded tail gets kMaskedBias and mask 0.
  std::fill(bias, bias + valid, 0.0f);
  std::fill(bias + valid, bias + packedFrames, kMaskedBias);
  std::fill(mask, mask + valid, 1.0f);
  std::fill(mask + valid, mask + packedFrames, 0.0f);
  output.inputPrepSeconds = secondsSince(start);
  predictAndRead(output);
  // Unlike run, this reports the clamped encoder-frame count as the length.
  output.chunkLength = chunkFrames;
  return output;
}

}  // namespace voxtrel
