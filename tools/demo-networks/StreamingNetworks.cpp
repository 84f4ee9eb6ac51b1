/*
 * Builds the streaming demonstration networks (Sortformer, Nemotron 3, LS-EEND) from log-mel
 * frames. The mel bands centred between 60 Hz and 1 kHz serve as a pitch grid; pitch evidence per
 * `streamingPitchBounds` bucket becomes slot probabilities gated by speech level. Sortformer and
 * Nemotron 3 share one path: `encoderRows` writes evidence, log power and a presence flag into
 * 512-wide rows, and `packRows` packs cache, FIFO and chunk rows. `packedProbabilities` reads
 * those columns back by position, and `widened` pads to the configured speaker count. LS-EEND
 * instead averages mel power over context windows and carries evidence between calls in
 * `enc_conv_cache`, passing its other states through unchanged.
 */
#include "tools/demo-networks/StreamingNetworks.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"
#include "tools/demo-networks/NetworkBuilder.h"
#include "tools/demo-networks/VoiceFeatures.h"

namespace mervane::demo {

namespace {

constexpr std::int64_t kMelBands = 128;
// Only the first `encoderSlots() + 3` columns carry values; the rest are zeros.
constexpr std::int64_t kEmbeddingWidth = 512;
// Mel frames averaged into one encoder row; chunk lengths are rounded up by this factor.
constexpr std::int64_t kSubsampling = 8;
// Rows over which slot evidence is averaged in `packedProbabilities`.
constexpr std::int64_t kSmoothingRows = 7;
// Whether a low voice sounds full is decided over this many rows (80 ms each).
constexpr std::int64_t kVotingRows = 15;
// Levels of the noise floor and of speech are read from the log power averaged over 0.24 s.
constexpr std::int64_t kLevelRows = 3;
// LS-EEND sees mel values less their running mean: a frame about 15 dB under the mean is silence.
constexpr float kRelativePowerThreshold = 0.0f;
// Less their running mean, the frames of a steady voice keep little of their periodicity.
constexpr float kRelativeVoicedShare = 0.1f;
constexpr float kLowestBand = 60.0f;
constexpr float kHighestBand = 1000.0f;

// `first` is the index of the first band at or above 60 Hz; `frequencies` holds the centres of the
// bands up to 1 kHz.
struct LowBands {
  std::int64_t first = 0;
  std::vector<float> frequencies;
};

// The mel bands centred between 60 Hz and 1 kHz, with their centre frequencies taken from the
// engine's own filter bank.
LowBands lowBands(const voxtrel::AudioMelSpectrogramOptions& options) {
  const voxtrel::AudioMelSpectrogram mel(options);
  const auto& bank = mel.getFilterbank();
  // Each FFT bin's frequency is its index times `binHz`. For example, a 16000 Hz rate with
  // 512-point FFTs puts bin 4 at 125 Hz.
  const float binHz = static_cast<float>(options.sampleRate) / static_cast<float>(options.nFFT);
  LowBands bands;
  for (std::size_t m = 0; m < bank.size(); ++m) {
    double weighted = 0, total = 0;
    for (std::size_t k = 0; k < bank[m].size(); ++k) {
      weighted += bank[m][k] * binHz * static_cast<double>(k);
      total += bank[m][k];
    }
    // An empty filter (all weights zero) gets centre 0 and so counts as below 60 Hz.
    const float centre = total > 0 ? static_cast<float>(weighted / total) : 0.0f;
    // `first` ends one past the last band under 60 Hz. `melEvidence` slices `count` bands from
    // there, which matches `frequencies` only while centres rise with `m`.
    if (centre < kLowestBand) {
      bands.first = static_cast<std::int64_t>(m) + 1;
    } else if (centre <= kHighestBand) {
      bands.frequencies.push_back(centre);
    }
  }
  return bands;
}

std::int64_t bucketCount() {
  // Four bounds give three buckets.
  return static_cast<std::int64_t>(streamingPitchBounds().size()) - 1;
}

// Slots of Sortformer and Nemotron 3, whose lowest pitch bucket is split by fullness.
std::int64_t encoderSlots() {
  return bucketCount() + 1;
}

// Slot evidence of log-mel power frames [1, frames, 128] (natural-log values already turned
// into power): [1, frames, buckets + 1] and the log power [1, frames, 1]; with `splitLow` the
// evidence has the full share of the lowest bucket first (withFullLowest, one column more).
std::pair<std::string, std::string> melEvidence(NetworkBuilder& b, const std::string& power,
                                                std::int64_t frames, const LowBands& bands,
                                                bool splitLow) {
  const auto count = static_cast<std::int64_t>(bands.frequencies.size());
  const auto low =
      b.slice(power, {0, 0, bands.first}, {-1, -1, bands.first + count}, {1, frames, count});
  const auto pitch = pitchEvidence(b, low, {1, frames}, bands.frequencies);
  const auto evidence = slotEvidence(b, pitch, {1, frames}, streamingPitchBounds());
  if (!splitLow) {
    return {evidence, pitch.logPower};
  }
  // `withFullLowest` adds one column, giving `bucketCount() + 2` (= `encoderSlots() + 1`) evidence
  // columns.
  const auto full = fullness(b, low, {1, frames}, bands.frequencies);
  return {withFullLowest(b, evidence, full, {1, frames}, bucketCount()), pitch.logPower};
}

// The chunk's embedding rows [1, frames, 512]: slot evidence, log power, 1 (a row, not padding),
// zeros.
std::string encoderRows(NetworkBuilder& b, const std::string& chunk, std::int64_t frames,
                        const std::string& name) {
  // Groups each eight consecutive mel frames into one row. The chunk must hold exactly `frames ×
  // kSubsampling` mel frames or the reshape fails.
  const auto stacked = b.reshape(chunk, {1, frames, kSubsampling, kMelBands});
  // Averaging is done on power rather than on the logs, which is why the values are exponentiated
  // first.
  const auto power = b.unary("exp", stacked, {1, frames, kSubsampling, kMelBands});
  const auto mean = b.reduce("reduce_mean", power, 2, {1, frames, 1, kMelBands});
  const auto frameMeans = b.reshape(mean, {1, frames, kMelBands});
  // Sortformer and Nemotron 3 share the filter bank; only their pre-emphasis differs.
  const auto [evidence, logPower] =
      melEvidence(b, frameMeans, frames,
                  lowBands(voxtrel::AudioMelSpectrogramOptions::sortformerStreaming()), true);
  // Evidence (`encoderSlots() + 1` columns), log power and the presence flag. With 4 slots that is
  // 5 + 1 + 1 = 7 columns, leaving 505 zeros.
  const std::int64_t used = encoderSlots() + 3;
  const auto fill = [&](std::int64_t width, float value) {
    return b.op("fill", {1, frames, width},
                {{"shape", b.ints({1, frames, width})}, {"value", b.scalar(value)}});
  };
  // Column order is fixed: evidence at 0..k, log power at k + 1, flag at k + 2, where k =
  // `encoderSlots()`; `packedProbabilities` reads these positions.
  return b.concat({evidence, logPower, fill(1, 1.0f), fill(kEmbeddingWidth - used, 0.0f)}, -1,
                  {1, frames, kEmbeddingWidth}, name);
}

// Rows of [cache buffer; FIFO buffer; chunk rows] packed as valid cache rows, valid FIFO rows,
// the chunk's rows, then zero rows: [1, packed, 512].
std::string packRows(NetworkBuilder& b, std::int64_t cache, std::int64_t fifo,
                     std::int64_t chunkRows, const std::string& chunkEmbeddings) {
  const std::int64_t packed = cache + fifo + chunkRows;
  const auto all = b.concat({"spkcache", "fifo", chunkEmbeddings}, 1, {1, packed, kEmbeddingWidth});
  Shape indices(static_cast<std::size_t>(packed));
  for (std::int64_t r = 0; r < packed; ++r) {
    indices[r] = r;
  }
  const Shape n{packed};
  const auto rows = b.ints(indices);
  // Each output row picks a source row in the concatenation. Example: cache 4, fifo 3, 2 chunk
  // rows, 2 valid cache rows, 1 valid FIFO row. Rows 0–1 map to 0–1; row 2 maps to FIFO row 4;
  // rows 3–4 map to chunk rows 7–8; row 5 computes 9 and is clamped.
  const auto afterCache = b.op("sub", n, {{"x", rows}, {"y", "spkcache_lengths"}}, {}, "int32");
  const auto inCache = b.op("less", n, {{"x", rows}, {"y", "spkcache_lengths"}}, {}, "bool");
  const auto inFifo = b.op("less", n, {{"x", afterCache}, {"y", "fifo_lengths"}}, {}, "bool");
  const auto fifoRow = b.op("add", n, {{"x", afterCache}, {"y", b.intScalar(cache)}}, {}, "int32");
  const auto afterFifo = b.op("sub", n, {{"x", afterCache}, {"y", "fifo_lengths"}}, {}, "int32");
  const auto chunkRow =
      b.op("add", n, {{"x", afterFifo}, {"y", b.intScalar(cache + fifo)}}, {}, "int32");
  const auto laterRow =
      b.op("select", n, {{"cond", inFifo}, {"a", fifoRow}, {"b", chunkRow}}, {}, "int32");
  const auto anyRow =
      b.op("select", n, {{"cond", inCache}, {"a", rows}, {"b", laterRow}}, {}, "int32");
  // Clamping keeps `gather` indices in range. The clamped rows lie past the valid count and are
  // zeroed below.
  const auto row = b.op("minimum", n, {{"x", anyRow}, {"y", b.intScalar(packed - 1)}}, {}, "int32");
  const auto gathered = b.op("gather", {1, packed, kEmbeddingWidth},
                             {{"x", all}, {"indices", row}, {"axis", b.intScalar(1)}});
  const auto stored =
      b.op("add", {1}, {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}}, {}, "int32");
  const auto validRows =
      b.op("add", {1}, {{"x", stored}, {"y", b.intScalar(chunkRows)}}, {}, "int32");
  // Rows at or past stored + chunk rows (5 in the example above) are multiplied by 0, so trailing
  // rows are zero padding.
  const auto valid = b.op("less", n, {{"x", rows}, {"y", validRows}}, {}, "bool");
  const auto validShare = b.op("cast", n, {{"x", valid}, {"dtype", b.text("fp32")}});
  const auto scale = b.reshape(validShare, {1, packed, 1});
  return b.binary("mul", gathered, scale, {1, packed, kEmbeddingWidth});
}

// Slot probabilities [1, packed, buckets] of packed embedding rows.
std::string packedProbabilities(NetworkBuilder& b, const std::string& packedRows,
                                std::int64_t packed) {
  const std::int64_t k = encoderSlots();
  const auto evidence = b.slice(packedRows, {0, 0, 0}, {-1, -1, k + 1}, {1, packed, k + 1});
  const auto logPower = b.slice(packedRows, {0, 0, k + 1}, {-1, -1, k + 2}, {1, packed, 1});
  const auto smoothed = smoothFrames(b, evidence, {1, packed, k + 1}, kSmoothingRows);
  // The full share of the lowest bucket and the column after it; these are voted on over
  // `kVotingRows` rows to split that bucket.
  const auto lowest = b.slice(evidence, {0, 0, 0}, {-1, -1, 2}, {1, packed, 2});
  const auto votes = smoothFrames(b, lowest, {1, packed, 2}, kVotingRows);
  const auto slots = splitLowestBucket(b, smoothed, votes, {1, packed}, bucketCount());
  // The cache and FIFO rows hold the levels heard before the chunk; padding rows hold none.
  const auto present = b.slice(packedRows, {0, 0, k + 2}, {-1, -1, k + 3}, {1, packed, 1});
  // The presence flag keeps zero padding rows out of the noise-floor and speech-level estimates.
  const auto gate = levelGate(b, logPower, {1, packed, 1}, kLevelRows, present);
  return slotProbabilities(b, slots, gate, {1, packed}, k);
}

// Probabilities of the slots [1, frames, slots] widened with zero columns to `speakers`.
std::string widened(NetworkBuilder& b, const std::string& probabilities, std::int64_t frames,
                    std::int64_t slots, std::int64_t speakers, const std::string& name) {
  // `speakers` must be at least `slots`; the extra columns hold probability 0.
  const std::int64_t extra = speakers - slots;
  const auto unused = b.op("fill", {1, frames, extra},
                           {{"shape", b.ints({1, frames, extra})}, {"value", b.scalar(0.0f)}});
  return b.concat({probabilities, unused}, -1, {1, frames, speakers}, name);
}

// Names and shapes of the six inputs both Sortformer and Nemotron 3 networks declare.
void streamingInputs(NetworkBuilder& b, std::int64_t chunkMelFrames, std::int64_t cache,
                     std::int64_t fifo) {
  b.input("chunk", "fp32", {1, chunkMelFrames, kMelBands});
  b.input("chunk_lengths", "int32", {1});
  b.input("spkcache", "fp32", {1, cache, kEmbeddingWidth});
  b.input("spkcache_lengths", "int32", {1});
  b.input("fifo", "fp32", {1, fifo, kEmbeddingWidth});
  b.input("fifo_lengths", "int32", {1});
}

}  // namespace

const std::vector<float>& streamingPitchBounds() {
  // Built once on first call; the same reference is returned every time.
  static const std::vector<float> bounds{0.0f, 140.0f, 250.0f, 400.0f};
  return bounds;
}

void writeSortformerNetwork(const std::filesystem::path& folder,
                            const voxtrel::SortformerConfig& config) {
  NetworkBuilder b;
  const std::int64_t melFrames = config.chunkMelFrames();
  // Integer division, so `melFrames` must be a multiple of `kSubsampling` for `encoderRows`'
  // reshape.
  const std::int64_t rows = melFrames / kSubsampling;
  const std::int64_t packed = config.spkcacheLen + config.fifoLen + rows;
  streamingInputs(b, melFrames, config.spkcacheLen, config.fifoLen);
  const auto embeddings = encoderRows(b, "chunk", rows, "chunk_pre_encoder_embs");
  b.output(embeddings);
  // Rounds the valid mel length up to whole rows: 100 frames gives (100 + 7) floor_div 8 = 13.
  const auto rounded =
      b.op("add", {1}, {{"x", "chunk_lengths"}, {"y", b.intScalar(kSubsampling - 1)}}, {}, "int32");
  b.output(b.op("floor_div", {1}, {{"x", rounded}, {"y", b.intScalar(kSubsampling)}},
                "chunk_pre_encoder_lengths", "int32"));
  const auto packedRows = packRows(b, config.spkcacheLen, config.fifoLen, rows, embeddings);
  const auto probabilities = packedProbabilities(b, packedRows, packed);
  b.output(widened(b, probabilities, packed, encoderSlots(), config.numSpeakers, "speaker_preds"));
  b.metadata("chunk_len", std::to_string(config.chunkLen));
  b.metadata("chunk_left_context", std::to_string(config.chunkLeftContext));
  b.metadata("chunk_right_context", std::to_string(config.chunkRightContext));
  b.metadata("fifo_len", std::to_string(config.fifoLen));
  b.metadata("spkcache_len", std::to_string(config.spkcacheLen));
  b.write(folder);
}

void writeNemotron3Network(const std::filesystem::path& folder,
                           const voxtrel::Nemotron3Config& config) {
  NetworkBuilder b;
  const std::int64_t rows = config.chunkEncFrames();
  // The configured `packedFrames()` must equal `spkcacheLen + fifoLen + chunkEncFrames()`, the row
  // count `packRows` produces.
  const std::int64_t packed = config.packedFrames();
  const std::int64_t speakers = config.numSpeakers;
  const std::int64_t upsample = config.upsampleFactor;
  streamingInputs(b, config.chunkMelFrames(), config.spkcacheLen, config.fifoLen);
  const auto embeddings = encoderRows(b, "chunk", rows, "chunk_pre_encode_embs");
  b.output(embeddings);
  const auto packedRows = packRows(b, config.spkcacheLen, config.fifoLen, rows, embeddings);
  const auto probabilities = packedProbabilities(b, packedRows, packed);
  const auto preds = widened(b, probabilities, packed, encoderSlots(), speakers, "speaker_preds");
  b.output(preds);
  const auto single = b.reshape(preds, {1, packed, 1, speakers});
  // Repeats each prediction row `upsample` times in a row: with a factor of 8, row i fills rows 8i
  // to 8i + 7 of the output.
  const auto repeated = b.op("tile", {1, packed, upsample, speakers},
                             {{"x", single}, {"reps", b.ints({1, 1, upsample, 1})}});
  b.output(b.reshape(repeated, {1, packed * upsample, speakers}, "speaker_preds_10ms"));
  b.write(folder);
}

void writeNemotron3SilenceEmbedding(const std::filesystem::path& file) {
  // 512 zero floats written as raw bytes (2048 bytes) with no header.
  const std::vector<float> zeros(kEmbeddingWidth, 0.0f);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(zeros.data()),
            static_cast<std::streamsize>(zeros.size() * sizeof(float)));
}

void writeLSEENDNetwork(const std::filesystem::path& folder,
                        voxtrel::ModelNames::LSEEND::StepSize step) {
  // Each output frame averages 2 × 7 + 1 = 15 mel frames, moving 10 mel frames per step.
  constexpr std::int64_t kHop = 160, kWindow = 400, kContext = 7, kFrameMel = 10;
  // The encoder's convolution cache keeps the slot evidence of the last kKernel frames, so that
  // each frame is judged over half a second ending with it; kUnits holds one frame's evidence.
  constexpr std::int64_t kSpeakers = 4, kUnits = 4, kHeads = 1, kKernel = 4, kDelay = 1;
  const std::int64_t chunk = static_cast<std::int64_t>(step);
  // Enough mel frames for `chunk` windows: chunk 10 needs 9 × 10 + 15 = 105, and pooling 105
  // frames with kernel 15, stride 10 yields (105 − 15) / 10 + 1 = 10.
  const std::int64_t melFrames = (chunk - 1) * kFrameMel + 2 * kContext + 1;
  const std::int64_t headDim = kUnits / kHeads;

  NetworkBuilder b;
  b.input("features", "fp32", {1, melFrames, kMelBands});
  b.input("valid_mask", "fp32", {1, chunk});
  // Only `enc_conv_cache` feeds the graph; the other states are copied to their `_new` outputs.
  const std::vector<std::pair<std::string, Shape>> states{
      {"enc_kv", {1, 1, kHeads, headDim, headDim}},         {"enc_scale", {1, 1}},
      {"enc_conv_cache", {1, 1, kKernel, kUnits}},          {"cnn_window", {1, kUnits, 2 * kDelay}},
      {"dec_kv", {1, kSpeakers, kHeads, headDim, headDim}}, {"dec_scale", {1, 1}}};
  for (const auto& [name, shape] : states) {
    b.input(name, "fp32", shape);
  }
  // Mel values are base-10 logarithms less their running mean; back to relative power.
  const auto scaled =
      b.binary("mul", "features", b.scalar(std::numbers::ln10_v<float>), {1, melFrames, kMelBands});
  const auto power = b.unary("exp", scaled, {1, melFrames, kMelBands});
  // `averagePool` works along the last axis, so frames are moved there and back.
  const auto bandsFirst = b.transpose(power, {0, 2, 1}, {1, kMelBands, melFrames});
  const auto windows =
      b.averagePool(bandsFirst, 2 * kContext + 1, kFrameMel, 0, {1, kMelBands, chunk});
  const auto frames = b.transpose(windows, {0, 2, 1}, {1, chunk, kMelBands});
  const auto [evidence, logPower] = melEvidence(
      b, frames, chunk,
      lowBands(voxtrel::AudioMelSpectrogramOptions::lsEend(16000, kMelBands, kHop, kWindow)),
      false);
  // Prepends the last `kKernel` frames of evidence from the previous call. Pooling with kernel
  // `kKernel + 1` and stride 1 then gives `chunk` outputs, each averaging a frame with its four
  // predecessors: 4 + 10 columns give (14 − 5) + 1 = 10.
  const auto history = b.reshape("enc_conv_cache", {1, kKernel, kUnits});
  const auto recent = b.concat({history, evidence}, 1, {1, kKernel + chunk, kUnits});
  const auto bucketsFirst = b.transpose(recent, {0, 2, 1}, {1, kUnits, kKernel + chunk});
  const auto averaged = b.averagePool(bucketsFirst, kKernel + 1, 1, 0, {1, kUnits, chunk});
  const auto smoothed = b.transpose(averaged, {0, 2, 1}, {1, chunk, kUnits});
  const auto probabilities =
      slotProbabilities(b, smoothed, speechGate(b, logPower, {1, chunk}, kRelativePowerThreshold),
                        {1, chunk}, bucketCount(), kRelativeVoicedShare);
  // Three bucket columns widened to the four speakers the model declares.
  b.output(widened(b, probabilities, chunk, bucketCount(), kSpeakers, "probs"));
  // The last `kKernel` rows of history + evidence become the cache for the next call.
  const auto kept = b.slice(recent, {0, chunk, 0}, {-1, -1, -1}, {1, kKernel, kUnits});
  b.output(b.reshape(kept, {1, 1, kKernel, kUnits}, "enc_conv_cache_new"));
  for (const auto& [name, shape] : states) {
    if (name != "enc_conv_cache") {
      b.output(b.unary("identity", name, shape, name + "_new"));
    }
  }

  // The frame duration follows from 10 mel frames × 160-sample hop / 16000 Hz = 0.1 s.
  nlohmann::json config{{"chunk_size", chunk},       {"frame_duration_seconds", 0.1},
                        {"max_speakers", kSpeakers}, {"sample_rate", 16000},
                        {"max_nspks", kSpeakers},    {"hop_length", kHop},
                        {"win_length", kWindow},     {"n_mels", kMelBands},
                        {"context_size", kContext},  {"subsampling", kFrameMel},
                        {"conv_delay", kDelay},      {"n_units", kUnits},
                        {"n_heads", kHeads},         {"enc_n_layers", 1},
                        {"dec_n_layers", 1},         {"conv_kernel_size", kKernel}};
  b.metadata("config", config.dump());
  b.write(folder);
}

}  // namespace mervane::demo
