/*
 * Builds the offline demonstration networks and writes the PLDA parameter file, using
 * `NetworkBuilder` calls and the `VoiceFeatures` helpers. `frameFeatures` lays out per-frame
 * columns in a fixed order: lag probabilities, voicing at `kLags`, speech gate at `kLags + 1`,
 * spectral shape from `kShapeColumn`, then its square. `pooledEmbedding` reads those columns back
 * by position, so the two must change together. Segmentation reuses the same power and pitch
 * helpers but turns pitch-bucket evidence into powerset log-scores. Each `write*` function makes
 * its own builder, declares inputs, builds the graph, names outputs and writes one folder.
 */
#include "tools/demo-networks/OfflineNetworks.h"

#include <fstream>
#include <string>
#include <vector>

#include "Common/Base64.h"
#include "tools/demo-networks/NetworkBuilder.h"
#include "tools/demo-networks/VoiceFeatures.h"

namespace mervane::demo {

namespace {

// The 10 s input window in samples; every network here reads `kOfflineFrames` frames taken from
// it.
constexpr std::int64_t kWindowSamples = 160000;
constexpr std::int64_t kHop = 271;
// One local speaker per pitch bucket: the four bounds in `kLocalPitchBounds` give three buckets.
constexpr std::int64_t kLocalSpeakers = 3;
// Powerset classes: nobody, three single speakers and three pairs, in the order
// `writeSegmentationNetwork` concatenates them (1 + 3 + 3 = 7).
constexpr std::int64_t kClasses = 7;
// Histogram (`kLags`) plus mean and spread (`kTimbreBands` each); the rest of the 256 values are
// zeros.
constexpr std::int64_t kEmbeddingWidth = 256;
// Leading embedding values kept by the PLDA network, and the length of the `psi` vector written
// beside it.
constexpr std::int64_t kRhoWidth = 128;
constexpr std::int64_t kSmoothingFrames = 21;
// Levels of the noise floor and of speech are read from the log power averaged over 0.2 s.
constexpr std::int64_t kLevelFrames = 11;
// Per frame: voicing × lag probabilities, voicing, speech gate, spectral shape and its square.
constexpr std::int64_t kShapeColumn = kLags + 2;
// `kLags` lag columns, one voicing column, one gate column, then shape and squared shape
// (`kTimbreBands` each).
constexpr std::int64_t kFeatureWidth = kShapeColumn + 2 * kTimbreBands;

// Bucket edges in Hz; consecutive pairs form the `kLocalSpeakers` buckets.
const std::vector<float> kLocalPitchBounds{0.0f, 140.0f, 250.0f, 400.0f};

struct FramePowers {
  std::string pitch;   // [batch, frames, 50]
  std::string timbre;  // [batch, frames, kTimbreBands]
};

// `audioPowers` puts the pitch-grid powers first and the timbre bands after them along the last
// axis, so slicing at `pitchCount` separates the two groups.
FramePowers framePowers(NetworkBuilder& b, const std::string& audio, std::int64_t batch) {
  const auto pitchCount = static_cast<std::int64_t>(audioPitchFrequencies().size());
  const auto powers = audioPowers(b, audio, batch, kHop, kOfflineFrames);
  return {b.slice(powers, {0, 0, 0}, {-1, -1, pitchCount}, {batch, kOfflineFrames, pitchCount}),
          b.slice(powers, {0, 0, pitchCount}, {-1, -1, -1}, {batch, kOfflineFrames, kTimbreBands})};
}

// The per-frame features of `audio` [batch, 1, 160000]: [batch, frames, kFeatureWidth].
std::string frameFeatures(NetworkBuilder& b, const std::string& audio, std::int64_t batch,
                          const std::string& name = {}) {
  const Shape lead{batch, kOfflineFrames};
  const auto powers = framePowers(b, audio, batch);
  const auto pitch = pitchEvidence(b, powers.pitch, lead, audioPitchFrequencies());
  // Scaling the lag probabilities by voicing lets weakly voiced frames add little to the pooled
  // pitch histogram.
  const auto voiced =
      b.binary("mul", pitch.lagProbabilities, pitch.voicing, {batch, kOfflineFrames, kLags});
  const auto gate = levelGate(b, pitch.logPower, {batch, kOfflineFrames, 1}, kLevelFrames,
                              audibleFrames(b, pitch.logPower, {batch, kOfflineFrames, 1}));
  const Shape timbreShape{batch, kOfflineFrames, kTimbreBands};
  // The 1e-9 keeps the log finite for a band with zero power (silence) instead of giving -inf.
  const auto level =
      b.unary("log", b.binary("add", powers.timbre, b.scalar(1e-9f), timbreShape), timbreShape);
  // Subtracting the mean over bands removes loudness. Scaling all band powers by a factor adds the
  // same constant to every log, and this step cancels it.
  const auto shape = b.binary(
      "sub", level, b.reduce("reduce_mean", level, -1, {batch, kOfflineFrames, 1}), timbreShape);
  // Kept so that `pooledEmbedding` can form the variance as the mean of the squares minus the
  // squared mean.
  const auto squared = b.unary("square", shape, timbreShape);
  return b.concat({voiced, pitch.voicing, gate, shape, squared}, -1,
                  {batch, kOfflineFrames, kFeatureWidth}, name);
}

// x ÷ (its L2 norm over the last axis + a little), times `scale`.
std::string unitLength(NetworkBuilder& b, const std::string& x, const Shape& shape, float scale) {
  // Norms keep every axis but the last, which becomes 1, so they broadcast back over `x`.
  Shape norms = shape;
  norms.back() = 1;
  const auto squares = b.reduce("reduce_sum_square", x, -1, norms);
  // The 1e-6 turns an all-zero row into zeros rather than a division by zero. For example, (3, 4)
  // with scale 1 has norm 5.000001 and gives about (0.6, 0.8).
  const auto norm = b.binary("add", b.unary("sqrt", squares, norms), b.scalar(1e-6f), norms);
  return b.binary("mul", b.binary("real_div", x, norm, shape), b.scalar(scale), shape);
}

// Pools features [batch, frames, kFeatureWidth] under weights [batch, frames] into embeddings
// [batch, 256]: the pitch histogram of the speech frames (unit length), then the mean spectral
// shape of the voiced frames (length kTimbreWeight) and its spread from frame to frame (length
// kSpreadWeight), zeros after. The shape is the log spectrum less its mean, so its mean and
// spread are those of the cepstrum up to an orthogonal transform: they tell voices of one pitch
// apart by their formants.
std::string pooledEmbedding(NetworkBuilder& b, const std::string& features,
                            const std::string& weights, std::int64_t batch,
                            const std::string& name) {
  const Shape one{batch, kOfflineFrames, 1};
  // Takes feature column `at` while keeping rank 3, so it broadcasts against the `[batch, frames,
  // 1]` mask.
  const auto column = [&](std::int64_t at) {
    return b.slice(features, {0, 0, at}, {-1, -1, at + 1}, one);
  };
  const auto mask = b.reshape(weights, one);
  // Speech weight = caller's weight × speech gate. Voiced weight additionally multiplies by the
  // voicing column.
  const auto speech = b.binary("mul", mask, column(kLags + 1), one);
  const auto voiced = b.binary("mul", speech, column(kLags), one);
  const auto both = b.concat({speech, voiced}, -1, {batch, kOfflineFrames, 2});
  // With the weights as two rows, one `matmul` gives weighted sums of every feature column. Row 0
  // holds the sums under speech weights, row 1 the sums under voiced weights.
  const auto rows = b.transpose(both, {0, 2, 1}, {batch, 2, kOfflineFrames});
  const auto sums = b.matmul(rows, features, {batch, 2, kFeatureWidth});
  const auto histogram = unitLength(
      b, b.reshape(b.slice(sums, {0, 0, 0}, {-1, 1, kLags}, {batch, 1, kLags}), {batch, kLags}),
      {batch, kLags}, 1.0f);
  const Shape bands{batch, kTimbreBands};
  // Total voiced weight; the added 1e-6 makes the means zero rather than undefined when no frame
  // is voiced.
  const auto voicedSum = b.reshape(b.reduce("reduce_sum", voiced, 1, {batch, 1, 1}), {batch, 1});
  const auto voicedWeight = b.binary("add", voicedSum, b.scalar(1e-6f), {batch, 1});
  const auto voicedMean = [&](std::int64_t at) {
    const auto sum = b.reshape(
        b.slice(sums, {0, 1, at}, {-1, 2, at + kTimbreBands}, {batch, 1, kTimbreBands}), bands);
    return b.binary("real_div", sum, voicedWeight, bands);
  };
  const auto mean = voicedMean(kShapeColumn);
  const auto meanSquare = voicedMean(kShapeColumn + kTimbreBands);
  // Rounding can make the mean square fall just below the squared mean. Flooring at 1e-6 keeps the
  // square root defined: -1e-7 becomes 1e-6, giving a spread of 0.001.
  const auto variance =
      b.binary("maximum", b.binary("sub", meanSquare, b.unary("square", mean, bands), bands),
               b.scalar(1e-6f), bands);
  const auto spread = b.unary("sqrt", variance, bands);
  const auto timbre = unitLength(b, mean, bands, kTimbreWeight);
  const auto spreadPart = unitLength(b, spread, bands, kSpreadWeight);
  const std::int64_t rest = kEmbeddingWidth - kLags - 2 * kTimbreBands;
  // Multiplies a per-batch column by a zero vector so the zero block gets the `[batch, rest]`
  // shape by broadcasting.
  const auto zeros = b.binary(
      "mul", b.slice(histogram, {0, 0}, {-1, 1}, {batch, 1}),
      b.floats({rest}, std::vector<float>(static_cast<std::size_t>(rest), 0.0f)), {batch, rest});
  return b.concat({histogram, timbre, spreadPart, zeros}, -1, {batch, kEmbeddingWidth}, name);
}

}  // namespace

void writeSegmentationNetwork(const std::filesystem::path& folder, std::int64_t maxBatch) {
  NetworkBuilder b;
  // -1 declares a dynamic batch bounded by `shapeRange`. Any `maxBatch` of 1 or less gives the
  // fixed batch of 1.
  const std::int64_t batch = maxBatch > 1 ? -1 : 1;
  b.input("audio", "fp32", {batch, 1, kWindowSamples});
  if (maxBatch > 1) {
    b.writer().shapeRange("audio", {{1, maxBatch}, {1, 1}, {kWindowSamples, kWindowSamples}});
  }
  const Shape lead{batch, kOfflineFrames};
  const auto powers = framePowers(b, "audio", batch);
  const auto pitch = pitchEvidence(b, powers.pitch, lead, audioPitchFrequencies());
  const Shape evidenceShape{batch, kOfflineFrames, kLocalSpeakers + 1};
  // `slotEvidence` gives one column per bucket plus one more; `smoothFrames` averages it over
  // `kSmoothingFrames` frames.
  const auto evidence = smoothFrames(b, slotEvidence(b, pitch, lead, kLocalPitchBounds),
                                     evidenceShape, kSmoothingFrames);
  const Shape speakers{batch, kOfflineFrames, kLocalSpeakers};
  const auto gate = levelGate(b, pitch.logPower, {batch, kOfflineFrames, 1}, kLevelFrames,
                              audibleFrames(b, pitch.logPower, {batch, kOfflineFrames, 1}));
  const auto active = slotProbabilities(b, evidence, gate, lead, kLocalSpeakers);
  const Shape one{batch, kOfflineFrames, 1};
  // Whatever share the three speakers leave goes to nobody: active (0.7, 0.2, 0) gives 0.1.
  const auto nobody = b.binary("sub", b.scalar(1.0f), b.reduce("reduce_sum", active, -1, one), one);
  // Pair classes are all zero, made from `active` times 0 so they carry its shape.
  const auto pairs = b.binary("mul", active, b.scalar(0.0f), speakers);
  const Shape classes{batch, kOfflineFrames, kClasses};
  const auto shares = b.concat({nobody, active, pairs}, -1, classes);
  // The 1e-4 floor makes an empty class score ln(1e-4) ≈ -9.21 after the log instead of -inf.
  const auto floored = b.binary("maximum", shares, b.scalar(1e-4f), classes);
  b.output(b.unary("log", floored, classes, "segments"));
  b.write(folder);
}

void writeFbankNetwork(const std::filesystem::path& folder) {
  NetworkBuilder b;
  b.input("audio", "fp32", {1, 1, kWindowSamples});
  b.output(frameFeatures(b, "audio", 1, "fbank_features"));
  b.write(folder);
}

void writeEmbeddingNetwork(const std::filesystem::path& folder) {
  NetworkBuilder b;
  b.input("fbank_features", "fp32", {1, kOfflineFrames, kFeatureWidth});
  b.input("weights", "fp32", {1, kOfflineFrames});
  b.output(pooledEmbedding(b, "fbank_features", "weights", 1, "embedding"));
  b.write(folder);
}

void writeVoiceprintEmbeddingNetwork(const std::filesystem::path& folder) {
  constexpr std::int64_t kSlots = 3;
  NetworkBuilder b;
  b.input("waveform", "fp32", {kSlots, kWindowSamples});
  b.input("mask", "fp32", {kSlots, kOfflineFrames});
  // Adds the channel axis that `frameFeatures` expects for its `[batch, 1, samples]` input.
  const auto audio = b.reshape("waveform", {kSlots, 1, kWindowSamples});
  const auto features = frameFeatures(b, audio, kSlots);
  b.output(pooledEmbedding(b, features, "mask", kSlots, "embedding"));
  b.write(folder);
}

void writePldaRhoNetwork(const std::filesystem::path& folder) {
  NetworkBuilder b;
  b.input("embeddings", "fp32", {-1, kEmbeddingWidth});
  // The embedding count may vary from 1 to 32 rows per call.
  b.writer().shapeRange("embeddings", {{1, 32}, {kEmbeddingWidth, kEmbeddingWidth}});
  const auto unit = unitLength(b, "embeddings", {-1, kEmbeddingWidth}, kRhoScale);
  // The identity op only gives the sliced result the output name `rho`.
  b.output(b.unary("identity", b.slice(unit, {0, 0}, {-1, kRhoWidth}, {-1, kRhoWidth}),
                   {-1, kRhoWidth}, "rho"));
  b.write(folder);
}

void writePldaParameters(const std::filesystem::path& file) {
  // All-ones variances, written as JSON with the raw float bytes base64-encoded in host byte
  // order.
  const std::vector<float> psi(kRhoWidth, 1.0f);
  std::ofstream(file, std::ios::trunc)
      << R"({"tensors":{"psi":{"dtype":"float32","shape":[)" << kRhoWidth << R"(],"data_base64":")"
      << mervane::encodeBase64(psi.data(), psi.size() * sizeof(float)) << "\"}}}";
}

}  // namespace mervane::demo
