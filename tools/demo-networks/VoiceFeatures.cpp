/*
 * Builds the feature stages of the demonstration networks as operations on a NetworkBuilder. Each
 * function takes tensor names and returns the name of a new tensor whose shape is `lead` plus one
 * last axis. audioPowers turns raw audio into per-frame powers with a strided convolution of
 * windowed cosine and sine kernels. pitchEvidence turns those powers into lag probabilities,
 * voicing and log power, and slotEvidence maps the lags onto pitch buckets; fullness,
 * withFullLowest and splitLowestBucket divide the lowest bucket. smoothFrames and the gates feed
 * slotProbabilities. The constant tables (lag grid, transforms, penalties, kernels) are computed
 * in C++ and embedded through `b.floats`.
 */
#include "tools/demo-networks/VoiceFeatures.h"

#include <cmath>
#include <numbers>

namespace mervane::demo {

namespace {

constexpr float kShortestLag = 40.0f;    // 400 Hz
constexpr float kLongestLag = 267.0f;    // 60 Hz
constexpr float kSharpness = 30.0f;      // softmax scale on rho
constexpr float kLongLagPenalty = 1.0f;  // score taken off the longest lag, less for shorter ones
// Expected window-corrected rho at which the voicing is 0.5; b.step is a sigmoid of slope × (x −
// threshold).
constexpr float kVoicedRho = 0.2f;
constexpr float kCompression = 0.3f;
constexpr float kVoicedSlope = 20.0f;
constexpr float kVoteSlope = 60.0f;  // a near-even vote must still give one slot nearly all
constexpr float kGateSlope = 2.0f;
constexpr float kLevelGateSlope = 4.0f;  // 10 dB over the threshold gives 0.9999
constexpr float kZeroSlope = 10.0f;
// With a smoothing width of 7, a frame with one absent neighbour averages 6/7 ≈ 0.857 present, and
// 1000 × (0.857 − 0.99) puts its `counted` near 0.
constexpr float kAllPresent = 0.99f;
constexpr float kPresentSlope = 1000.0f;
// Hann window length in samples (25 ms at 16 kHz); the analysis kernels and windowCorrelation both
// use it.
constexpr std::int64_t kWindow = 400;

// `lead` is taken by value, so the caller's shape is left as it was.
Shape with(Shape lead, std::int64_t last) {
  lead.push_back(last);
  return lead;
}

// x[..., first:first + count] of x lead + [width].
std::string columns(NetworkBuilder& b, const std::string& x, const Shape& lead, std::int64_t first,
                    std::int64_t count) {
  // The last axis takes [first, first + count); the lead axes are passed begin 0 and end -1.
  Shape begin(lead.size() + 1, 0), end(lead.size() + 1, -1);
  begin.back() = first;
  end.back() = first + count;
  return b.slice(x, begin, end, with(lead, count));
}

// Autocorrelation of a Hann window at a lag of `share` of its length, relative to lag 0.
float windowCorrelation(float share) {
  // Share 0 gives 1 and share 1 gives 0; share 0.5 gives 0.5 × (2 − 1) / 3 = 1/6.
  const float turn = 2.0f * std::numbers::pi_v<float> * share;
  return (1.0f - share) * (2.0f + std::cos(turn)) / 3.0f +
         std::sin(turn) / (2.0f * std::numbers::pi_v<float>);
}

}  // namespace

// The lags are spaced geometrically, from 40 samples at l = 0 to 267 at l = 47. The middle, share
// 0.5, is 40 × √6.675 ≈ 103 samples (≈ 155 Hz).
std::vector<float> lagGrid() {
  std::vector<float> lags(kLags);
  for (std::int64_t l = 0; l < kLags; ++l) {
    const float share = static_cast<float>(l) / static_cast<float>(kLags - 1);
    lags[l] = kShortestLag * std::pow(kLongestLag / kShortestLag, share);
  }
  return lags;
}

// 40 samples gives 400 Hz and 267 gives about 60 Hz.
float lagPitch(float lag) {
  return kSampleRate / lag;
}

PitchEvidence pitchEvidence(NetworkBuilder& b, const std::string& power, const Shape& lead,
                            const std::vector<float>& frequencies) {
  const auto bands = static_cast<std::int64_t>(frequencies.size());
  const auto lags = lagGrid();
  // Column 0 sums the power (lag 0); column 1 + l is the cosine transform at lag l.
  std::vector<float> transform(static_cast<std::size_t>(bands * (kLags + 1)));
  for (std::int64_t f = 0; f < bands; ++f) {
    // The cosine transform of a power spectrum is its autocorrelation, so column 1 + l is sum_f
    // P_f cos(2π f lag_l / fs).
    transform[f * (kLags + 1)] = 1.0f;
    for (std::int64_t l = 0; l < kLags; ++l) {
      transform[f * (kLags + 1) + 1 + l] =
          std::cos(2.0f * std::numbers::pi_v<float> * frequencies[f] * lags[l] / kSampleRate);
    }
  }
  // Compressed power evens out the harmonics, so that a strong formant does not pass for the
  // pitch.
  const auto even = b.binary("pow", power, b.scalar(kCompression), with(lead, bands));
  const auto correlations =
      b.matmul(even, b.floats({bands, kLags + 1}, transform), with(lead, kLags + 1));
  const auto total = columns(b, correlations, lead, 0, 1);
  const auto shifted = columns(b, correlations, lead, 1, kLags);
  // Powers are non-negative and |cos| ≤ 1, so rho lies within [−1, 1]. The 1e-9 keeps an all-zero
  // frame at rho 0 instead of NaN.
  const auto rho =
      b.binary("real_div", shifted, b.binary("add", total, b.scalar(1e-9f), with(lead, 1)),
               with(lead, kLags));
  // The uncompressed power is summed here, so logPower measures real energy rather than the
  // evened-out spectrum.
  const auto powerSum = b.reduce("reduce_sum", power, -1, with(lead, 1));
  // An all-zero frame gets ln(1e-9) ≈ −20.7, below kDigitalZero (−17), so audibleFrames drops it.
  const auto floor = b.binary("add", powerSum, b.scalar(1e-9f), with(lead, 1));

  // The penalty rises linearly from 0 at the shortest lag to 1 at the longest. Twice a period lies
  // about 17 grid steps further out, so at equal rho the period wins by a factor of e^0.365 ≈
  // 1.44.
  std::vector<float> penalty(kLags);
  for (std::int64_t l = 0; l < kLags; ++l) {
    penalty[l] = kLongLagPenalty * static_cast<float>(l) / static_cast<float>(kLags - 1);
  }
  const auto scores = b.binary("sub", b.binary("mul", rho, b.scalar(kSharpness), with(lead, kLags)),
                               b.floats({kLags}, penalty), with(lead, kLags));
  PitchEvidence evidence;
  evidence.lagProbabilities =
      b.op("softmax", with(lead, kLags), {{"x", scores}, {"axis", b.intScalar(-1)}});
  // The analysis window shrinks the correlation of a periodic frame at long lags; undone here
  // for the voicing, which is the expected corrected rho under the pitch probabilities.
  std::vector<float> inverseEnvelope(kLags);
  // The inverse grows from about 1.07 at lag 40 (share 0.1) to about 35 at lag 267 (share 0.6675).
  for (std::int64_t l = 0; l < kLags; ++l) {
    inverseEnvelope[l] = 1.0f / windowCorrelation(lags[l] / static_cast<float>(kWindow));
  }
  const auto corrected =
      b.binary("mul", rho, b.floats({kLags}, inverseEnvelope), with(lead, kLags));
  const auto expected = b.reduce(
      "reduce_sum", b.binary("mul", corrected, evidence.lagProbabilities, with(lead, kLags)), -1,
      with(lead, 1));
  // An expected rho of 0.2 gives a voicing of 0.5; 0.4 gives sigmoid(4) ≈ 0.98.
  evidence.voicing = b.step(expected, kVoicedRho, kVoicedSlope, with(lead, 1));
  evidence.logPower = b.unary("log", floor, with(lead, 1));
  return evidence;
}

std::string slotEvidence(NetworkBuilder& b, const PitchEvidence& pitch, const Shape& lead,
                         const std::vector<float>& pitchBounds) {
  // N bounds give N − 1 buckets.
  const auto buckets = static_cast<std::int64_t>(pitchBounds.size()) - 1;
  const auto lags = lagGrid();
  std::vector<float> table(static_cast<std::size_t>(kLags * buckets), 0.0f);
  for (std::int64_t l = 0; l < kLags; ++l) {
    const float pitchHz = lagPitch(lags[l]);
    for (std::int64_t bucket = 0; bucket < buckets; ++bucket) {
      // Buckets are half-open. With bounds {60, 140, 250, 400}, for example, lag 40 (400 Hz) falls
      // in no bucket, and its row of the table stays zero.
      if (pitchHz >= pitchBounds[bucket] && pitchHz < pitchBounds[bucket + 1]) {
        table[l * buckets + bucket] = 1.0f;
      }
    }
  }
  const auto share =
      b.matmul(pitch.lagProbabilities, b.floats({kLags, buckets}, table), with(lead, buckets));
  // `share` sums to at most 1 over the buckets, less by the mass on lags outside every bucket.
  const auto voiced = b.binary("mul", share, pitch.voicing, with(lead, buckets));
  return b.concat({voiced, pitch.voicing}, -1, with(lead, buckets + 1));
}

std::string fullness(NetworkBuilder& b, const std::string& power, const Shape& lead,
                     const std::vector<float>& frequencies) {
  const auto count = static_cast<std::int64_t>(frequencies.size());
  // Column 0 sums the power below kFullBelow, column 1 all of it.
  std::vector<float> sums(static_cast<std::size_t>(2 * count));
  for (std::int64_t f = 0; f < count; ++f) {
    // Any frequency in `frequencies` counts here, the timbre bands included when the caller passes
    // them.
    sums[2 * f] = frequencies[f] < kFullBelow ? 1.0f : 0.0f;
    sums[2 * f + 1] = 1.0f;
  }
  const auto parts = b.matmul(power, b.floats({count, 2}, sums), with(lead, 2));
  const auto low = columns(b, parts, lead, 0, 1);
  const auto all = b.binary("add", columns(b, parts, lead, 1, 1), b.scalar(1e-9f), with(lead, 1));
  // For example, 30 % of the power below 300 Hz gives sigmoid(20 × 0.1) ≈ 0.88.
  return b.step(b.binary("real_div", low, all, with(lead, 1)), kFullShare, kVoicedSlope,
                with(lead, 1));
}

std::string withFullLowest(NetworkBuilder& b, const std::string& evidence, const std::string& full,
                           const Shape& lead, std::int64_t buckets) {
  // Column 0 of `evidence` is the lowest bucket's voiced evidence.
  const auto lowest = columns(b, evidence, lead, 0, 1);
  const auto fullLowest = b.binary("mul", lowest, full, with(lead, 1));
  return b.concat({fullLowest, evidence}, -1, with(lead, buckets + 2));
}

std::string splitLowestBucket(NetworkBuilder& b, const std::string& evidence,
                              const std::string& votes, const Shape& lead, std::int64_t buckets) {
  // `votes` columns: 0 is the averaged full-lowest evidence, 1 the averaged lowest-bucket
  // evidence.
  const auto fullVotes = columns(b, votes, lead, 0, 1);
  const auto allVotes = columns(b, votes, lead, 1, 1);
  const auto lowest = columns(b, evidence, lead, 1, 1);
  // Evidence column 0 (the full copy) is dropped. Columns 2 to buckets + 1 are the other buckets
  // plus the voicing: `buckets` columns in all.
  const auto rest = columns(b, evidence, lead, 2, buckets);
  const auto share =
      b.binary("real_div", fullVotes, b.binary("add", allVotes, b.scalar(1e-6f), with(lead, 1)),
               with(lead, 1));
  // A share of 0.55 sends sigmoid(60 × 0.05) ≈ 0.95 of the lowest evidence to the full slot.
  // Without votes the share is 0 and nearly all of it goes to the thin slot.
  const auto full =
      b.binary("mul", lowest, b.step(share, 0.5f, kVoteSlope, with(lead, 1)), with(lead, 1));
  const auto thin = b.binary("sub", lowest, full, with(lead, 1));
  return b.concat({full, thin, rest}, -1, with(lead, buckets + 2));
}

std::string smoothFrames(NetworkBuilder& b, const std::string& x, const Shape& shape,
                         std::int64_t width) {
  // Transposing to [batch, channels, frames] lets the pool run along the frames.
  const Shape across{shape[0], shape[2], shape[1]};
  const auto channelsFirst = b.transpose(x, {0, 2, 1}, across);
  // A padding of width / 2 (3 for a width of 7) is passed, so the output keeps the `across` shape.
  const auto averaged = b.averagePool(channelsFirst, width, 1, width / 2, across);
  return b.transpose(averaged, {0, 2, 1}, shape);
}

std::string speechGate(NetworkBuilder& b, const std::string& logPower, const Shape& lead,
                       float powerThreshold) {
  return b.step(logPower, powerThreshold, kGateSlope, with(lead, 1));
}

std::string levelGate(NetworkBuilder& b, const std::string& logPower, const Shape& shape,
                      std::int64_t smoothing, const std::string& present) {
  // The floor and level are taken per batch item, over all its frames.
  const Shape whole{shape[0], 1, 1};
  const auto smoothed = smoothFrames(b, logPower, shape, smoothing);
  // A frame counts when every frame averaged into it is present; the others are pushed far out
  // of reach of the minimum and the maximum.
  const auto counted =
      b.step(smoothFrames(b, present, shape, smoothing), kAllPresent, kPresentSlope, shape);
  // Absent frames get +1000 for the minimum and −1000 for the maximum, so they set neither value.
  const auto away =
      b.binary("mul", b.binary("sub", b.scalar(1.0f), counted, shape), b.scalar(1000.0f), shape);
  const auto floor = b.reduce("reduce_min", b.binary("add", smoothed, away, shape), 1, whole);
  const auto level = b.reduce("reduce_max", b.binary("sub", smoothed, away, shape), 1, whole);
  const auto range = b.binary("sub", level, floor, whole);
  // For example, a floor of −10 and a level of 0 give a rise of 3 and a threshold of min(−7, −5.5)
  // = −7. If every frame is speech, with a floor of −2 and a level of 0, the rise is 2.3 and the
  // threshold is min(0.3, −5.5) = −5.5.
  const auto rise = b.binary("maximum", b.binary("mul", range, b.scalar(kSpeechRise), whole),
                             b.scalar(kMinSpeechRise), whole);
  // Where every frame is speech (the floor is then the speech itself), frames within
  // kSpeechDepth of the loudest still count.
  const auto threshold = b.binary("minimum", b.binary("add", floor, rise, whole),
                                  b.binary("sub", level, b.scalar(kSpeechDepth), whole), whole);
  // The gate compares the unsmoothed per-frame log power; only the floor and level come from the
  // smoothed values.
  const auto above = b.binary("sub", logPower, threshold, shape);
  return b.step(above, 0.0f, kLevelGateSlope, shape);
}

std::string audibleFrames(NetworkBuilder& b, const std::string& logPower, const Shape& shape) {
  return b.step(logPower, kDigitalZero, kZeroSlope, shape);
}

std::string slotProbabilities(NetworkBuilder& b, const std::string& evidence,
                              const std::string& gate, const Shape& lead, std::int64_t buckets,
                              float voicedShare) {
  const auto voiced = columns(b, evidence, lead, 0, buckets);
  const auto inRange = b.reduce("reduce_sum", voiced, -1, with(lead, 1));
  // For example, evidence 0.4 and 0.1 becomes 0.8 and 0.2. Evidence summing to 0.02 is divided by
  // 0.05, which keeps it at 0.4 of its normalised size.
  const auto share = b.binary("real_div", voiced,
                              b.binary("maximum", inRange, b.scalar(voicedShare), with(lead, 1)),
                              with(lead, buckets));
  return b.binary("mul", share, gate, with(lead, buckets));
}

std::vector<float> audioPitchFrequencies() {
  std::vector<float> frequencies;
  // 50 frequencies: 20, 40, …, 1000 Hz.
  for (int f = 20; f <= 1000; f += 20) {
    frequencies.push_back(static_cast<float>(f));
  }
  return frequencies;
}

std::string audioPowers(NetworkBuilder& b, const std::string& audio, std::int64_t batch,
                        std::int64_t hop, std::int64_t frames) {
  auto frequencies = audioPitchFrequencies();
  for (std::int64_t k = 0; k < kTimbreBands; ++k) {
    const float share = static_cast<float>(k) / static_cast<float>(kTimbreBands - 1);
    // k = 0 gives 300 Hz and k = 15 gives 300 × 20 = 6000 Hz, for 66 frequencies in all.
    frequencies.push_back(300.0f * std::pow(20.0f, share));
  }
  const auto count = static_cast<std::int64_t>(frequencies.size());
  // Cosine kernels, then sine kernels, each Hann-windowed.
  std::vector<float> kernels(static_cast<std::size_t>(2 * count * kWindow));
  for (std::int64_t f = 0; f < count; ++f) {
    for (std::int64_t t = 0; t < kWindow; ++t) {
      const float hann =
          0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(t) /
                                 static_cast<float>(kWindow));
      const float phase =
          2.0f * std::numbers::pi_v<float> * frequencies[f] * static_cast<float>(t) / kSampleRate;
      kernels[f * kWindow + t] = hann * std::cos(phase);
      kernels[(count + f) * kWindow + t] = hann * std::sin(phase);
    }
  }
  const auto weight = b.floats({2 * count, 1, kWindow}, kernels);
  // `frames` has to equal the valid-convolution output length, floor((samples − 400) / hop) + 1.
  const auto spectrum = b.op("conv", {batch, 2 * count, frames},
                             {{"x", audio},
                              {"weight", weight},
                              {"strides", b.ints({hop})},
                              {"pad_type", b.text("valid")},
                              {"pad", b.ints({0, 0})},
                              {"dilations", b.ints({1})},
                              {"groups", b.intScalar(1)}});
  const auto squared = b.unary("square", spectrum, {batch, 2 * count, frames});
  // Because of the kernel order, axis 1 separates the cosine half from the sine half; summing over
  // it gives cos² + sin², the power at each frequency.
  const auto parts = b.reshape(squared, {batch, 2, count, frames});
  const auto power = b.reduce("reduce_sum", parts, 1, {batch, 1, count, frames});
  const auto flat = b.reshape(power, {batch, count, frames});
  return b.transpose(flat, {0, 2, 1}, {batch, frames, count});
}

}  // namespace mervane::demo
