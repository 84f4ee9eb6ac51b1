/*
 * Turns float audio into log-mel spectrograms with FFTW. The option presets and `validate` fix the
 * parameters. The constructor builds a Hann window, a triangular mel filterbank with the nonzero
 * bin span of each filter, and one FFT plan of nFFT points. `computeFlatTransposed` slides the
 * window over the audio in hopLength steps and calls `computeFrame`, which reuses the FFT buffers
 * and `powerSpec_`, so `mutex_` serialises the calls on one engine. The output is frame-major:
 * each frame's nMels values are contiguous.
 */
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace voxtrel {

namespace {

constexpr float kMelBreakHz = 1000.0f;
constexpr float kHzPerMel = 200.0f / 3.0f;            // 66.666664 in single precision
constexpr float kMelBreak = kMelBreakHz / kHzPerMel;  // 15.000001
constexpr float kLogStep = 0.068751775f;              // ln(6.4) ÷ 27

// FFTW's planner is not thread-safe; engines may be built on different threads.
std::mutex& fftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

void require(bool condition, const char* field) {
  if (!condition) {
    throw std::invalid_argument(std::string("AudioMelSpectrogramOptions: invalid ") + field);
  }
}

}  // namespace

// Linear below 1000 Hz and logarithmic above, and continuous at the break. 1000 Hz gives 15 mels
// either way, and 6400 Hz gives 15 + 27 = 42 mels.
float hzToMel(float hz) {
  return hz < kMelBreakHz ? hz / kHzPerMel : kMelBreak + std::log(hz / kMelBreakHz) / kLogStep;
}

float melToHz(float mel) {
  // Inverse of `hzToMel`: 42 mels gives 1000 · e^(27 · kLogStep) = 6400 Hz.
  return mel < kMelBreak ? mel * kHzPerMel : kMelBreakHz * std::exp((mel - kMelBreak) * kLogStep);
}

AudioMelSpectrogramOptions AudioMelSpectrogramOptions::sortformerStreaming() {
  return {};
}

AudioMelSpectrogramOptions AudioMelSpectrogramOptions::nemotron3Streaming() {
  AudioMelSpectrogramOptions options;
  // Same as the defaults, with pre-emphasis turned off.
  options.preemph = 0.0f;
  return options;
}

AudioMelSpectrogramOptions AudioMelSpectrogramOptions::nemotron3WholeRecording() {
  return {};
}

AudioMelSpectrogramOptions AudioMelSpectrogramOptions::lsEend(int sampleRate, int nMels,
                                                              int hopLength, int winLength) {
  AudioMelSpectrogramOptions options;
  options.sampleRate = sampleRate;
  options.nMels = nMels;
  options.hopLength = hopLength;
  options.winLength = winLength;
  // The smallest power of two that holds the window; a window beyond the largest int power of
  // two stays longer than the FFT, which `validate` rejects.
  options.nFFT = 1;
  // For example, winLength 400 gives 512, and 512 stays 512. The loop stops before a doubling
  // would overflow int.
  while (options.nFFT < winLength && options.nFFT <= std::numeric_limits<int>::max() / 2) {
    options.nFFT *= 2;
  }
  options.preemph = 0.0f;
  options.logFloor = 1e-10f;
  options.logFloorMode = LogFloorMode::clamped;
  options.windowPeriodic = true;
  return options;
}

void AudioMelSpectrogramOptions::validate() const {
  require(sampleRate > 0, "sampleRate");
  require(nMels > 0, "nMels");
  require(nFFT > 0, "nFFT");
  require(hopLength > 0, "hopLength");
  require(winLength > 0 && winLength <= nFFT, "winLength");
  require(std::isfinite(preemph), "preemph");
  // A positive floor keeps the log in `computeFrame` finite in both floor modes, even for zero
  // energy.
  require(logFloor > 0 && std::isfinite(logFloor), "logFloor");
}

struct AudioMelSpectrogram::Fft {
  explicit Fft(int n) : size(n) {
    // Allocation and plan creation happen under the shared planner lock, and so does destruction.
    std::scoped_lock lock(fftwPlannerMutex());
    frame = fftwf_alloc_real(static_cast<std::size_t>(n));
    // A real-to-complex transform of n points yields n/2 + 1 complex bins.
    spectrum = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    if (frame == nullptr || spectrum == nullptr) {
      release();
      throw std::bad_alloc();
    }
    // The plan is tied to these two buffers; each `fftwf_execute` reads `frame` and writes
    // `spectrum`.
    plan = fftwf_plan_dft_r2c_1d(n, frame, spectrum, FFTW_ESTIMATE);
    if (plan == nullptr) {
      release();
      throw std::runtime_error("FFT plan of " + std::to_string(n) + " points not created");
    }
  }
  ~Fft() {
    std::scoped_lock lock(fftwPlannerMutex());
    release();
  }
  // Also runs on a partly built object, where the plan can still be null.
  void release() {
    if (plan != nullptr) {
      fftwf_destroy_plan(plan);
    }
    fftwf_free(frame);
    fftwf_free(spectrum);
  }

  int size;
  float* frame = nullptr;
  fftwf_complex* spectrum = nullptr;
  fftwf_plan plan = nullptr;
};

AudioMelSpectrogram::AudioMelSpectrogram(const AudioMelSpectrogramOptions& options)
    : options_(options) {
  options_.validate();
  // A padTo below 1 becomes 1, so rounding up to a multiple of padTo never divides by zero.
  options_.padTo = std::max(options_.padTo, 1);

  const int window = options_.winLength;
  // A periodic window divides by N, a symmetric one by N−1. A symmetric window of length 1 has
  // period 0, so the loop is skipped and the weight stays 1.0.
  const int period = options_.windowPeriodic ? window : window - 1;
  hannWindow_.resize(static_cast<std::size_t>(window), 1.0f);
  for (int i = 0; i < window && period > 0; ++i) {
    hannWindow_[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> *
                                             static_cast<float>(i) / static_cast<float>(period)));
  }

  const int bins = options_.binCount();
  const float melMin = hzToMel(fMin());
  const float melMax = hzToMel(fMax());
  // nMels + 2 points, evenly spaced in mel between fMin and fMax; filter m takes points m, m+1 and
  // m+2 as its left edge, peak and right edge.
  std::vector<float> points(static_cast<std::size_t>(options_.nMels) + 2);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) /
                                     static_cast<float>(options_.nMels + 1));
  }
  melFilterbank_.assign(static_cast<std::size_t>(options_.nMels),
                        std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  filterSpans_.assign(static_cast<std::size_t>(options_.nMels), {0, 0});
  for (int m = 0; m < options_.nMels; ++m) {
    const float left = points[m];
    const float centre = points[m + 1];
    const float right = points[m + 2];
    // Area normalisation: a triangle peaks at 2/(right−left), so wider filters at higher
    // frequencies get lower peaks.
    const float scale = 2.0f / (right - left);
    int first = bins;
    int last = 0;
    for (int k = 0; k < bins; ++k) {
      // Bin k lies at k · sampleRate / nFFT; for example, k = 10 at 16000 Hz with nFFT 512 is
      // 312.5 Hz.
      const float f = static_cast<float>(options_.sampleRate) * static_cast<float>(k) /
                      static_cast<float>(options_.nFFT);
      float weight = 0.0f;
      if (left <= f && f < centre) {
        weight = scale * (f - left) / (centre - left);
      } else if (centre <= f && f <= right) {
        weight = scale * (right - f) / (right - centre);
      }
      melFilterbank_[m][k] = weight;
      if (weight != 0.0f) {
        first = std::min(first, k);
        last = k + 1;
      }
    }
    // A filter with no nonzero bin keeps first = bins and last = 0, which becomes the empty span
    // {0, 0}.
    filterSpans_[m] = {std::min(first, last), last};
  }
  // A row-major nMels × bins copy that `computeFrame` reads by offset.
  melFilterbankFlat_.reserve(static_cast<std::size_t>(options_.nMels * bins));
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
  }

  fft_ = std::make_unique<Fft>(options_.nFFT);
  powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

int AudioMelSpectrogram::frameCount(std::size_t sampleCount, PaddingMode paddingMode) const {
  const auto count = static_cast<long long>(sampleCount);
  const long long hop = options_.hopLength;
  if (paddingMode == PaddingMode::center) {
    // Pads nFFT/2 samples on each side. For example, 16000 samples with nFFT 512, window 400 and
    // hop 160 give 16112/160 = 100, plus 1, so 101 frames.
    return static_cast<int>((count + 2LL * (options_.nFFT / 2) - options_.winLength) / hop + 1);
  }
  // Counts the full nFFT windows; audio shorter than nFFT gives 0.
  return static_cast<int>(std::max((count - options_.nFFT) / hop + 1, 0LL));
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<int> expectedFrameCount) {
  std::scoped_lock lock(mutex_);
  const std::size_t nMels = static_cast<std::size_t>(options_.nMels);
  // A caller's expected count overrides the computed one; frames past the audio are computed from
  // zeros.
  const int count = expectedFrameCount.value_or(frameCount(audio.size(), paddingMode));
  if (audio.empty() || count <= 0) {
    // Empty audio, or no frames, yields a single zeroed row of nMels values instead of an empty
    // buffer.
    return {std::vector<float>(nMels, 0.0f), 0, 1};
  }
  const int padTo = options_.padTo;
  Result result;
  result.melLength = count;
  // Rounds up to a multiple of padTo: 101 frames with padTo 16 give 112. The added frames stay 0,
  // not the log floor.
  result.numFrames = (count + padTo - 1) / padTo * padTo;
  result.mel.assign(static_cast<std::size_t>(result.numFrames) * nMels, 0.0f);

  const std::size_t padding =
      paddingMode == PaddingMode::center ? static_cast<std::size_t>(options_.nFFT / 2) : 0;
  const std::size_t signalLength = audio.size() + 2 * padding;
  // Centres the shorter window inside nFFT: nFFT 512 with window 400 gives 56.
  const auto windowOffset = static_cast<std::size_t>((options_.nFFT - options_.winLength) / 2);
  for (int t = 0; t < count; ++t) {
    const std::size_t start =
        windowOffset + static_cast<std::size_t>(t) * static_cast<std::size_t>(options_.hopLength);
    computeFrame(audio, lastAudioSample, padding, signalLength, start,
                 result.mel.data() + static_cast<std::size_t>(t) * nMels);
  }
  return result;
}

// One frame: the windowed signal from `windowStart` (zero past the signal's end), its power
// spectrum and the log-mel energies written to `melOut`.
void AudioMelSpectrogram::computeFrame(std::span<const float> audio, float lastAudioSample,
                                       std::size_t padding, std::size_t signalLength,
                                       std::size_t windowStart, float* melOut) {
  float* frame = fft_->frame;
  std::fill_n(frame, options_.nFFT, 0.0f);
  const auto window = static_cast<std::size_t>(options_.winLength);
  const std::size_t copied =
      windowStart < signalLength ? std::min(window, signalLength - windowStart) : 0;
  float* target = frame + (options_.nFFT - options_.winLength) / 2;
  const float preemph = options_.preemph;
  for (std::size_t j = 0; j < copied; ++j) {
    const std::size_t position = windowStart + j;
    // Positions in the padding on either side stay zero; the signal is padded with zeros, not
    // mirrored.
    if (position < padding || position - padding >= audio.size()) {
      continue;
    }
    const std::size_t a = position - padding;
    // Pre-emphasis needs the sample before; for the first sample, `lastAudioSample` carries it
    // over from the previous chunk.
    const float previous = a > 0 ? audio[a - 1] : lastAudioSample;
    target[j] = (audio[a] - preemph * previous) * hannWindow_[j];
  }

  fftwf_execute(fft_->plan);
  const fftwf_complex* spectrum = fft_->spectrum;
  for (std::size_t k = 0; k < powerSpec_.size(); ++k) {
    // Squared magnitude of each complex bin.
    powerSpec_[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
  }

  const std::size_t bins = powerSpec_.size();
  const bool additive = options_.logFloorMode == LogFloorMode::additive;
  const float floor = options_.logFloor;
  for (std::size_t m = 0; m < filterSpans_.size(); ++m) {
    const float* weights = melFilterbankFlat_.data() + m * bins;
    float energy = 0.0f;
    // Only the filter's nonzero span is summed; every weight outside it is zero.
    for (int k = filterSpans_[m].first; k < filterSpans_[m].second; ++k) {
      energy += weights[k] * powerSpec_[static_cast<std::size_t>(k)];
    }
    // Additive mode takes log(e + floor) and clamped mode log(max(e, floor)); zero energy with
    // floor 1e-10 gives ln(1e-10) in both.
    melOut[m] = additive ? std::log(energy + floor) : std::log(std::max(energy, floor));
  }
}

}  // namespace voxtrel
