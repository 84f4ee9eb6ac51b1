/*
 * Checks the log-mel front end against a slow double-precision reference that builds the padded,
 * pre-emphasised signal explicitly and takes a direct DFT, and then checks its pieces one by one:
 * the Slaney filter bank and mel scale, symmetric and periodic Hann windows, the log floor on
 * silence, frame counts in both padding modes, padTo rounding, empty input, chunked pre-padded
 * calls and the pre-emphasis carry-in. Every case uses fixed-seed noise, so runs repeat exactly,
 * and the presets are checked against the values the engines expect.
 */
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace voxtrel {
namespace {

using Options = AudioMelSpectrogramOptions;
using Padding = AudioMelSpectrogram::PaddingMode;

// Straightforward double-precision log-mel of the same definition: explicit signal with padding
// and pre-emphasis, a direct DFT, Slaney filters from the textbook formula.
struct ReferenceMel {
  // Builds nMels + 2 filter edges spaced evenly in mel from 0 to Nyquist, so filter m rises from
  // edge m to edge m + 1 and falls to edge m + 2.
  explicit ReferenceMel(const Options& o) : options(o) {
    const int bins = o.nFFT / 2 + 1;
    const auto hzToMel = [](double hz) {
      // Slaney scale: linear below 1000 Hz at 3 mel per 200 Hz, so 1000 Hz maps to exactly 15.
      // Above that it is logarithmic with 27 mel per factor of 6.4. For 8000 Hz this gives 15 +
      // 27·ln 8 ÷ ln 6.4 ≈ 45.25.
      return hz < 1000 ? hz * 3 / 200 : 15.0 + std::log(hz / 1000) / (std::log(6.4) / 27);
    };
    const auto melToHz = [](double mel) {
      return mel < 15.0 ? mel * 200 / 3 : 1000 * std::exp((mel - 15.0) * std::log(6.4) / 27);
    };
    // The top edge sits at Nyquist, for example hzToMel(8000) when the sample rate is 16 kHz.
    const double top = hzToMel(o.sampleRate / 2.0);
    std::vector<double> hz(static_cast<std::size_t>(o.nMels) + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
      hz[i] = melToHz(top * static_cast<double>(i) / (o.nMels + 1));
    }
    filters.assign(static_cast<std::size_t>(o.nMels), std::vector<double>(bins, 0.0));
    for (int m = 0; m < o.nMels; ++m) {
      for (int k = 0; k < bins; ++k) {
        // Centre frequency of FFT bin k; at 16 kHz with nFFT 512 each bin is 31.25 Hz wide.
        const double f = static_cast<double>(o.sampleRate) * k / o.nFFT;
        const double rising = (f - hz[m]) / (hz[m + 1] - hz[m]);
        const double falling = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
        // The triangle is the smaller of the rising and falling slopes, clipped at 0. Multiplying
        // by 2 ÷ (upper − lower edge) gives every filter the same area, so wide high bands are not
        // weighted more heavily.
        filters[m][k] = std::max(0.0, std::min(rising, falling)) * 2 / (hz[m + 2] - hz[m]);
      }
    }
  }

  std::vector<std::vector<double>> compute(const std::vector<float>& audio, float last,
                                           Padding padding, int frames) const {
    // Centre mode adds nFFT ÷ 2 zeros on both sides. Pre-emphasis is applied to the audio before
    // padding, so the zeros stay exact.
    const int pad = padding == Padding::center ? options.nFFT / 2 : 0;
    std::vector<double> signal(static_cast<std::size_t>(pad), 0.0);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      // The first sample is filtered against `last`, the sample that precedes the audio.
      const double previous = i == 0 ? last : audio[i - 1];
      signal.push_back(audio[i] - options.preemph * previous);
    }
    signal.insert(signal.end(), static_cast<std::size_t>(pad), 0.0);
    // A symmetric window divides by winLength − 1, so both its ends are 0. A periodic one divides
    // by winLength, so only the first end is 0.
    const int L = options.windowPeriodic ? options.winLength : options.winLength - 1;
    // Centres the window in the FFT frame; with nFFT 512 and winLength 400 the offset is 56, and
    // the first and last 56 points of the frame stay 0.
    const int offset = (options.nFFT - options.winLength) / 2;
    std::vector<std::vector<double>> result;
    for (int t = 0; t < frames; ++t) {
      std::vector<double> frame(static_cast<std::size_t>(options.nFFT), 0.0);
      for (int j = 0; j < options.winLength; ++j) {
        const std::size_t position = static_cast<std::size_t>(offset + t * options.hopLength + j);
        // Windows that reach past the padded signal read zeros. This is what the case with more
        // expected frames than the audio fills depends on.
        if (position < signal.size()) {
          frame[offset + j] = signal[position] * 0.5 * (1 - std::cos(2 * std::numbers::pi * j / L));
        }
      }
      std::vector<double> power(filters[0].size());
      for (std::size_t k = 0; k < power.size(); ++k) {
        double re = 0;
        double im = 0;
        // A direct O(nFFT²) DFT for bins 0 to nFFT ÷ 2. It is slow but independent of the FFT
        // under test.
        for (int n = 0; n < options.nFFT; ++n) {
          const double angle = 2 * std::numbers::pi * static_cast<double>(k) * n / options.nFFT;
          re += frame[n] * std::cos(angle);
          im -= frame[n] * std::sin(angle);
        }
        power[k] = re * re + im * im;
      }
      std::vector<double> mel;
      for (const auto& filter : filters) {
        double energy = 0;
        for (std::size_t k = 0; k < power.size(); ++k) {
          energy += filter[k] * power[k];
        }
        // Both floor modes, matching the option's two definitions.
        mel.push_back(options.logFloorMode == Options::LogFloorMode::additive
                          ? std::log(energy + options.logFloor)
                          : std::log(std::max<double>(energy, options.logFloor)));
      }
      result.push_back(mel);
    }
    return result;
  }

  Options options;
  std::vector<std::vector<double>> filters;
};

// Gaussian noise with standard deviation 0.1 from a seeded generator, so each seed always gives
// the same samples.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(count);
  for (float& value : samples) {
    value = normal(random);
  }
  return samples;
}

void expectMatchesReference(const AudioMelSpectrogram::Result& result,
                            const std::vector<std::vector<double>>& reference, int nMels) {
  // Compares only the melLength computed frames; the padTo rows are checked in their own test. The
  // 2e-3 tolerance is in natural-log units and absorbs the single-precision FFT.
  ASSERT_EQ(static_cast<int>(reference.size()), result.melLength);
  for (std::size_t t = 0; t < reference.size(); ++t) {
    for (int m = 0; m < nMels; ++m) {
      ASSERT_NEAR(reference[t][m], result.mel[t * nMels + m], 2e-3)
          << "frame " << t << " band " << m;
    }
  }
}

TEST(AudioMelSpectrogramTest, MatchesADirectDoublePrecisionComputation) {
  struct Case {
    std::string name;
    Options options;
    Padding padding;
    std::size_t samples;
    float lastSample;
    std::optional<int> expectedFrames;
  };
  // The cases cover each preset and both padding modes, a non-zero previous sample, an
  // expectedFrameCount larger than the audio fills, and an 8 kHz configuration with 23 bands.
  const std::vector<Case> cases = {
      {"Sortformer, centre", Options::sortformerStreaming(), Padding::center, 2400, 0.0f, {}},
      {"Nemotron whole recording, previous sample",
       Options::nemotron3WholeRecording(),
       Padding::center,
       1700,
       0.4f,
       {}},
      {"Nemotron streaming, pre-padded",
       Options::nemotron3Streaming(),
       Padding::prePadded,
       2000,
       0.0f,
       {}},
      {"pre-padded, windows past the end", Options::sortformerStreaming(), Padding::prePadded, 1000,
       -0.3f, 8},
      {"LS-EEND", Options::lsEend(8000, 23, 80, 200), Padding::prePadded, 1500, 0.0f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMelSpectrogram mel(c.options);
    const auto audio = noise(c.samples, 11);
    const auto result = mel.computeFlatTransposed(audio, c.lastSample, c.padding, c.expectedFrames);
    // The reference is asked for exactly as many frames as the class should produce: the override
    // when one is given, otherwise frameCount.
    const int frames = c.expectedFrames.value_or(mel.frameCount(audio.size(), c.padding));
    // Guards the reference, which would otherwise return nothing and make the comparison vacuous.
    ASSERT_GT(frames, 0);
    expectMatchesReference(result,
                           ReferenceMel(c.options).compute(audio, c.lastSample, c.padding, frames),
                           c.options.nMels);
  }
}

TEST(AudioMelSpectrogramTest, FilterBankIsTheSlaneyBank) {
  const Options options = Options::sortformerStreaming();
  const ReferenceMel reference(options);
  const AudioMelSpectrogram mel(options);
  const auto& bank = mel.getFilterbank();
  // 128 filters of nFFT ÷ 2 + 1 = 257 bins, matching the preset's 512-point FFT.
  ASSERT_EQ(128u, bank.size());
  for (std::size_t m = 0; m < bank.size(); ++m) {
    ASSERT_EQ(257u, bank[m].size());
    for (std::size_t k = 0; k < bank[m].size(); ++k) {
      ASSERT_NEAR(reference.filters[m][k], bank[m][k], 1e-6) << "filter " << m << " bin " << k;
    }
  }
  // In single precision 1000 Hz lands one ulp above 15. The round trips show the float scale
  // inverts within a few thousandths of a hertz.
  EXPECT_FLOAT_EQ(15.000001f, hzToMel(1000.0f));
  EXPECT_NEAR(1000.0f, melToHz(hzToMel(1000.0f)), 1e-3);
  EXPECT_NEAR(8000.0f, melToHz(hzToMel(8000.0f)), 1e-2);
}

TEST(AudioMelSpectrogramTest, HannWindowIsSymmetricOrPeriodic) {
  const AudioMelSpectrogram symmetric(Options::sortformerStreaming());
  const auto& s = symmetric.getHannWindow();
  ASSERT_EQ(400u, s.size());
  // A symmetric window of 400 starts and ends at 0 and mirrors around its middle, so s[1] equals
  // s[398].
  EXPECT_FLOAT_EQ(0.0f, s[0]);
  EXPECT_NEAR(0.0f, s[399], 1e-7);
  EXPECT_NEAR(s[1], s[398], 1e-6);
  const AudioMelSpectrogram periodic(Options::lsEend(16000, 23, 160, 400));
  const auto& p = periodic.getHannWindow();
  // A periodic window of 400 peaks at index 200 and mirrors around it, so p[1] pairs with p[399].
  EXPECT_FLOAT_EQ(0.0f, p[0]);
  EXPECT_FLOAT_EQ(1.0f, p[200]);
  EXPECT_NEAR(p[1], p[399], 1e-6);
}

// Silent frames have zero energy in every band, so both floor modes reduce to ln(logFloor). Each
// expected value is the log of that preset's floor.
TEST(AudioMelSpectrogramTest, SilenceGivesTheLogOfTheFloor) {
  const std::vector<float> silence(4000, 0.0f);
  const std::pair<Options, float> cases[] = {
      {Options::sortformerStreaming(), -16.635532f},
      {Options::lsEend(16000, 23, 160, 400), -23.02585f},
  };
  for (const auto& [options, expected] : cases) {
    AudioMelSpectrogram mel(options);
    const auto result = mel.computeFlatTransposed(silence, 0.0f, Padding::center);
    ASSERT_GT(result.melLength, 0);
    for (float value : result.mel) {
      ASSERT_FLOAT_EQ(expected, value);
    }
  }
}

TEST(AudioMelSpectrogramTest, FrameCountsOfBothPaddingModes) {
  AudioMelSpectrogram mel(Options::sortformerStreaming());
  struct Case {
    std::size_t samples;
    Padding padding;
    int frames;
  };
  // The pre-padded cases fit frames = (samples − 512) ÷ 160 + 1 for at least 512 samples and 0
  // below that. For example, 671 gives 1, 672 gives 2 and 16000 gives 15488 ÷ 160 + 1 = 97.
  const Case cases[] = {
      {400, Padding::center, 4},       {16000, Padding::center, 101}, {1, Padding::center, 1},
      {512, Padding::prePadded, 1},    {671, Padding::prePadded, 1},  {672, Padding::prePadded, 2},
      {16000, Padding::prePadded, 97}, {100, Padding::prePadded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples));
    EXPECT_EQ(c.frames, mel.frameCount(c.samples, c.padding));
    const auto result = mel.computeFlatTransposed(noise(c.samples, 2), 0.0f, c.padding);
    EXPECT_EQ(c.frames, result.melLength);
    // numFrames is never below 1: with zero computed frames the result still holds one all-zero
    // frame.
    EXPECT_EQ(std::max(c.frames, 1), result.numFrames);
  }
}

TEST(AudioMelSpectrogramTest, EmptyInputGivesOneZeroFrame) {
  AudioMelSpectrogram mel(Options::sortformerStreaming());
  // An empty input with an override of 5, and noise with an override of 0, both end at melLength 0
  // and a single frame of 128 zeros.
  for (const auto& result : {mel.computeFlatTransposed({}, 0.0f, Padding::center, 5),
                             mel.computeFlatTransposed(noise(100, 1), 0.0f, Padding::center, 0)}) {
    EXPECT_EQ(0, result.melLength);
    EXPECT_EQ(1, result.numFrames);
    EXPECT_EQ(std::vector<float>(128, 0.0f), result.mel);
  }
}

TEST(AudioMelSpectrogramTest, PadToRoundsTheFrameCountUpWithZeroFrames) {
  Options options = Options::sortformerStreaming();
  options.padTo = 4;
  AudioMelSpectrogram mel(options);
  // 1441 samples give 10 frames, and padTo 4 rounds that up to 12, so frames 10 and 11 must be
  // zero.
  const auto audio = noise(9 * 160 + 1, 5);  // 10 frames in centre mode
  const auto result = mel.computeFlatTransposed(audio, 0.0f, Padding::center);
  EXPECT_EQ(10, result.melLength);
  EXPECT_EQ(12, result.numFrames);
  ASSERT_EQ(12u * 128u, result.mel.size());
  for (std::size_t i = 10 * 128; i < result.mel.size(); ++i) {
    ASSERT_EQ(0.0f, result.mel[i]);
  }
  // Checks that the last computed frame is real data and not part of the zero padding.
  EXPECT_NE(0.0f, result.mel[9 * 128]);
}

TEST(AudioMelSpectrogramTest, PrePaddedStretchesWithTheirPreviousSampleContinueTheSignal) {
  // Frames of one long pre-padded stretch equal the frames computed from a later stretch that
  // starts at a frame boundary and carries the sample before it for pre-emphasis.
  AudioMelSpectrogram mel(Options::sortformerStreaming());
  const auto audio = noise(4000, 9);
  const auto whole = mel.computeFlatTransposed(audio, 0.0f, Padding::prePadded);
  // Starting the tail five hops in makes its frame 0 the same window as the whole's frame 5,
  // provided the tail carries audio[start − 1] for pre-emphasis.
  const std::size_t start = 5 * 160;
  const std::vector<float> tail(audio.begin() + start, audio.end());
  const auto part = mel.computeFlatTransposed(tail, audio[start - 1], Padding::prePadded);
  ASSERT_EQ(whole.melLength - 5, part.melLength);
  for (std::size_t i = 0; i < part.mel.size(); ++i) {
    ASSERT_NEAR(whole.mel[5 * 128 + i], part.mel[i], 1e-4) << i;
  }
}

TEST(AudioMelSpectrogramTest, PreEmphasisStartsFromTheLastAudioSample) {
  // An impulse with pre-emphasis equals the already-filtered impulse without it: with
  // lastAudioSample 0 the first sample passes unchanged, with 1 it becomes 1 − 0.97.
  Options plain = Options::sortformerStreaming();
  plain.preemph = 0.0f;
  AudioMelSpectrogram emphasised(Options::sortformerStreaming());
  AudioMelSpectrogram unfiltered(plain);
  std::vector<float> impulse(800, 0.0f);
  impulse[0] = 1.0f;
  // With last 0 the filtered impulse is 1, −0.97, 0, …. With last 1 its first sample becomes 1 −
  // 0.97 = 0.03.
  for (const float last : {0.0f, 1.0f}) {
    SCOPED_TRACE(last);
    std::vector<float> filtered(800, 0.0f);
    filtered[0] = 1.0f - 0.97f * last;
    filtered[1] = -0.97f;
    const auto a = emphasised.computeFlatTransposed(impulse, last, Padding::center);
    const auto b = unfiltered.computeFlatTransposed(filtered, 0.0f, Padding::center);
    ASSERT_EQ(a.mel.size(), b.mel.size());
    for (std::size_t i = 0; i < a.mel.size(); ++i) {
      ASSERT_NEAR(a.mel[i], b.mel[i], 1e-4) << i;
    }
  }
}

TEST(AudioMelSpectrogramTest, OptionsAreCheckedAndPresetsFollowTheEngines) {
  // The lsEend FFT size follows the window: 400 and 512 both give 512, and 200 gives 256.
  EXPECT_EQ(512, Options::lsEend(16000, 23, 160, 400).nFFT);
  EXPECT_EQ(512, Options::lsEend(16000, 23, 160, 512).nFFT);
  EXPECT_EQ(256, Options::lsEend(8000, 23, 80, 200).nFFT);
  // A window length read from model metadata that no int FFT size can hold is rejected.
  EXPECT_THROW(AudioMelSpectrogram{Options::lsEend(16000, 23, 160, (1 << 30) + 1)},
               std::invalid_argument);
  EXPECT_EQ(0.0f, Options::nemotron3Streaming().preemph);
  EXPECT_EQ(0.97f, Options::nemotron3WholeRecording().preemph);
  Options bad = Options::sortformerStreaming();
  // A 600-sample window cannot fit the preset's 512-point frame, so the constructor must refuse
  // it.
  bad.winLength = 600;
  EXPECT_THROW(AudioMelSpectrogram{bad}, std::invalid_argument);
  bad = Options::sortformerStreaming();
  bad.hopLength = 0;
  EXPECT_THROW(AudioMelSpectrogram{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace voxtrel
