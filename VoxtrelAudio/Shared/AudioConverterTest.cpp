/*
 * Tests `AudioConverter` on real encoded files, raw arrays and buffers. The file tests need ffmpeg
 * to make their inputs and skip without it. Because codecs and resampling alter samples, they
 * judge output by sample count, RMS level and zero-crossing rate rather than exact values. Other
 * tests check exact pass-through when no resampling happens, the linear path on six-channel
 * buffers, the error cases and texts, and that headers claiming implausible rates are refused
 * under a lowered address-space limit.
 */
#include "VoxtrelAudio/Shared/AudioConverter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>

#include "VoxtrelAudio/Shared/AudioErrors.h"
#include "VoxtrelAudio/Shared/AudioTestFiles.h"

namespace voxtrel {
namespace {

// Left channel: 440 Hz at amplitude 0.5; right channel: 1000 Hz at 0.2. A down-mix or a pick of
// the wrong channel changes both the level and the zero-crossing rate.
constexpr const char* kStereoExpression = "0.5*sin(2*PI*440*t)|0.2*sin(2*PI*1000*t)";
// A sine of amplitude A has an RMS of A/√2, here about 0.3536. The right channel would give about
// 0.1414.
constexpr double kFirstChannelRms = 0.5 / std::numbers::sqrt2;

// Leaves out `skip` samples at each end, where resampler edge effects sit, and divides by the size
// less 2 × `skip`. This needs `skip` ≤ half the size.
double rms(std::span<const float> samples, std::size_t skip = 0) {
  double sum = 0;
  for (std::size_t i = skip; i + skip < samples.size(); ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  return std::sqrt(sum / static_cast<double>(samples.size() - 2 * skip));
}

// Crossings per second of a signal at `rate`, i.e. twice its frequency for a pure tone.
double zeroCrossingsPerSecond(std::span<const float> samples, double rate) {
  // Counts sign changes, with zero treated as non-negative, and divides by the full count. A 440
  // Hz tone gives about 880.
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  }
  return crossings * rate / static_cast<double>(samples.size());
}

// The phase starts at 0 for sample 0.
std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                         static_cast<double>(i) / rate));
  }
  return samples;
}

class AudioConverterFileTest : public ::testing::Test {
 protected:
  // Skipping in `SetUp` also skips the test body.
  void SetUp() override {
    if (!testing::haveFfmpeg()) {
      GTEST_SKIP() << "ffmpeg is not installed; it makes the encoded test files";
    }
  }
  testing::ScratchFolder folder;
};

// Each file is 2 s at 48 kHz, so 32000 samples are expected at 16 kHz.
TEST_F(AudioConverterFileTest, EncodedFilesDecodeToTheFirstChannelAtSixteenKilohertz) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
    double countTolerance;  // lossy codecs may add or trim a few milliseconds
    std::string expression = kStereoExpression;
  };
  const std::vector<Case> cases = {
      {"pcm.wav", {"-c:a", "pcm_s16le"}, 0},
      {"lossless.flac", {"-c:a", "flac"}, 0},
      {"lossy.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0.03},
      {"lossy.ogg", {"-c:a", "libopus", "-b:a", "128k"}, 0.03},
      {"lossy.m4a", {"-c:a", "aac", "-b:a", "192k"}, 0.03},
      {"float.caf", {"-c:a", "pcm_f32le"}, 0},
      // Six channels are not mixed either: the first one is taken.
      {"surround.flac",
       {"-c:a", "flac"},
       0,
       "0.5*sin(2*PI*440*t)|0.3|0.3|0.3|0.3|0.2*sin(2*PI*1000*t)"},
  };
  const AudioConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::encodeExpression(folder / c.name, c.expression, 48000, 2.0, c.codec);
    const std::vector<float> samples = converter.resampleAudioFile(folder / c.name);
    // Lossy codecs get ±961 samples (32000 × 0.03 + 1). Lossless formats get ±1.
    EXPECT_NEAR(samples.size(), 32000.0, 32000.0 * c.countTolerance + 1.0);
    // 1600 samples is 0.1 s at each end.
    EXPECT_NEAR(rms(samples, 1600), kFirstChannelRms, 0.03);
    // 880 crossings per second is the left channel's 440 Hz. The right channel's 1000 Hz would
    // give 2000.
    EXPECT_NEAR(zeroCrossingsPerSecond(samples, 16000), 880.0, 15.0);
  }
}

TEST_F(AudioConverterFileTest, VideoFilesGiveTheirFirstAudioStream) {
  // A video stream plus two 1 s audio streams at 44.1 kHz. Only the first, 440 Hz at 0.5, should
  // come back, as 16000 samples.
  testing::runFfmpeg({"-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=64x48:rate=10:duration=1",
                      "-f",
                      "lavfi",
                      "-i",
                      "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=1",
                      "-f",
                      "lavfi",
                      "-i",
                      "aevalsrc=0.1*sin(2*PI*2000*t):s=44100:d=1",
                      "-map",
                      "0:v",
                      "-map",
                      "1:a",
                      "-map",
                      "2:a",
                      "-c:v",
                      "mpeg4",
                      "-c:a",
                      "pcm_s16le",
                      (folder / "clip.mkv").string()});
  const std::vector<float> samples = AudioConverter().resampleAudioFile(folder / "clip.mkv");
  EXPECT_NEAR(samples.size(), 16000.0, 1.0);
  EXPECT_NEAR(rms(samples, 800), kFirstChannelRms, 0.02);
  EXPECT_NEAR(zeroCrossingsPerSecond(samples, 16000), 880.0, 15.0);
}

TEST_F(AudioConverterFileTest, SixteenKilohertzMonoFloatPassesThroughUnchanged) {
  // The fixed seed makes the 12345 random samples the same on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
  std::vector<float> original(12345);
  for (float& value : original) {
    value = uniform(random);
  }
  // Wrapped as 32-bit float WAV at 16 kHz mono, so the file already matches the default target.
  testing::writeRawFloats(folder / "in.raw", original);
  testing::runFfmpeg({"-f", "f32le", "-ar", "16000", "-ac", "1", "-i", (folder / "in.raw").string(),
                      "-c:a", "pcm_f32le", (folder / "mono.wav").string()});
  // Any resampling pass would change these values; they come back bit for bit.
  EXPECT_EQ(original, AudioConverter().resampleAudioFile(folder / "mono.wav"));
}

TEST_F(AudioConverterFileTest, FilesWithoutSamplesDecodeToEmptyArrays) {
  // A stereo 44.1 kHz WAV with a header and no samples, and a zero-length FLAC.
  testing::writeWav(folder / "empty.wav", 44100, 2);
  testing::runFfmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "0", "-c:a", "flac",
                      (folder / "empty.flac").string()});
  for (const char* name : {"empty.wav", "empty.flac"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(AudioConverter().resampleAudioFile(folder / name).empty());
  }
}

// Lowers the process's address-space limit to what it uses now plus `headroomBytes` while in
// scope, so that an allocation far beyond that fails with std::bad_alloc instead of taking the
// machine's memory.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(rlim_t headroomBytes) {
    // Any failure leaves `active_` false, so the test skips and the destructor restores nothing.
    if (getrlimit(RLIMIT_AS, &saved_) != 0) {
      return;
    }
    // The first field of /proc/self/statm is the process's total size in pages.
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    if (!(statm >> pages)) {
      return;
    }
    const rlim_t wanted = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroomBytes;
    rlimit tight = saved_;
    // The soft limit may not exceed the hard limit, so it is capped there unless the hard limit is
    // unlimited.
    tight.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, saved_.rlim_max);
    active_ = setrlimit(RLIMIT_AS, &tight) == 0;
  }
  ~AddressSpaceLimit() {
    if (active_) {
      setrlimit(RLIMIT_AS, &saved_);
    }
  }
  // Not copyable, so the saved limit is restored once.
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// Accepted claims run from 4000 to 768000 Hz. The cases just outside (3999 and 768001) must fail
// with an `AudioFileError` naming the rate.
TEST(AudioConverterTest, ImplausibleSampleRatesAreRefusedBeforeAnythingIsAllocated) {
  testing::ScratchFolder folder;
  // Two seconds of a 440 Hz tone at 8 kHz, in files whose headers claim other rates. At 1 Hz
  // the 32 KB of samples would become 4 GB at 16 kHz; at 2.1 GHz one second of reading would
  // be 8.6 GB of floats.
  const auto tone = sine(440, 8000, 16000, 0.5f);
  std::vector<std::int16_t> pcm(tone.size());
  std::transform(tone.begin(), tone.end(), pcm.begin(),
                 [](float v) { return static_cast<std::int16_t>(v * 32767); });
  struct Case {
    int claimedRate;
    bool refused;
  };
  const Case cases[] = {{1, true},
                        {8, true},
                        {3999, true},
                        {768001, true},
                        {std::numeric_limits<int>::max(), true},
                        {4000, false},
                        {8000, false},
                        {768000, false}};
  // 1 GiB above current use. A refused rate that still reached allocation would hit
  // `std::bad_alloc` instead of an `AudioFileError`.
  const AddressSpaceLimit limit(rlim_t{1} << 30);
  if (!limit.active()) {
    GTEST_SKIP() << "the address-space limit cannot be lowered here";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimedRate);
    // The same file is rewritten with each case's claimed rate.
    testing::writeWav(folder / "claimed.wav", c.claimedRate, 1, pcm);
    if (c.refused) {
      try {
        AudioConverter().resampleAudioFile(folder / "claimed.wav");
        ADD_FAILURE() << "no error";
      } catch (const AudioFileError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("unsupported sample rate of " + std::to_string(c.claimedRate) + " Hz"),
                  std::string::npos)
            << error.what();
      }
    } else {
      const auto samples = AudioConverter().resampleAudioFile(folder / "claimed.wav");
      // 16000 source frames scaled by 16000 ÷ claimed. A claim of 4000 gives 64000 samples, and
      // 768000 gives about 333.
      EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0 * 16000 / c.claimedRate, 2.0);
    }
  }
}

TEST_F(AudioConverterFileTest, DamagedFilesGiveAnErrorOrWhatCouldBeRead) {
  testing::encodeExpression(folder / "good.mp3", "0.5*sin(2*PI*440*t)", 44100, 3.0,
                            {"-c:a", "libmp3lame"});
  testing::encodeExpression(folder / "good.wav", "0.5*sin(2*PI*440*t)", 44100, 3.0, {});
  const auto bytesOf = [&](const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };
  const std::string mp3 = bytesOf("good.mp3");
  const std::string wav = bytesOf("good.wav");
  // Cut at half the bytes, so the decoder reaches the end mid-stream.
  write("half.mp3", mp3.substr(0, mp3.size() / 2));
  write("half.wav", wav.substr(0, wav.size() / 2));
  std::string scrambled = mp3;
  std::mt19937 random(3);
  // The middle third is overwritten with seeded random bytes.
  for (std::size_t i = scrambled.size() / 3; i < scrambled.size() * 2 / 3; ++i) {
    scrambled[i] = static_cast<char>(random());
  }
  write("scrambled.mp3", scrambled);
  // Only the first 20 bytes of the WAV remain.
  write("header-only.wav", wav.substr(0, 20));
  // 4096 random bytes under an .m4a name.
  std::string noise(4096, '\0');
  for (char& byte : noise) {
    byte = static_cast<char>(random());
  }
  write("noise.m4a", noise);
  write("text.wav", "this is not audio\n");

  struct Case {
    std::string name;
    bool mayPartiallyDecode;
  };
  // Cases marked true may either throw or return some audio. The others must throw.
  const Case cases[] = {{"half.mp3", true},           {"half.wav", true},   {"scrambled.mp3", true},
                        {"header-only.wav", false},   {"noise.m4a", false}, {"text.wav", false},
                        {"does-not-exist.wav", false}};
  const AudioConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mayPartiallyDecode) {
      std::vector<float> samples;
      try {
        samples = converter.resampleAudioFile(folder / c.name);
      } catch (const AudioFileError&) {
        // For a partially decodable file, an `AudioFileError` is an accepted outcome.
        continue;
      }
      EXPECT_GT(samples.size(), 0u);
      // 3 s at 16 kHz is 48000 samples, plus 1600 (0.1 s) of slack.
      EXPECT_LE(samples.size(), 48000u + 1600u);
    } else {
      EXPECT_THROW(converter.resampleAudioFile(folder / c.name), AudioFileError);
    }
  }
  // Half the bytes of a 3 s WAV is about 1.5 s, or 24000 samples at 16 kHz.
  EXPECT_NEAR(converter.resampleAudioFile(folder / "half.wav").size(), 24000.0, 100.0);
}

TEST(AudioConverterTest, ResamplingKeepsToneAndLevel) {
  struct Case {
    double from;
    double to;
  };
  const Case cases[] = {{48000, 16000}, {44100, 16000}, {8000, 16000}, {16000, 22050}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " → " + std::to_string(c.to));
    // One second of 440 Hz at the source rate, so the output should hold about `c.to` samples.
    const auto input = sine(440, c.from, static_cast<std::size_t>(c.from), 0.5f);
    const auto output = AudioConverter::withSampleRate(c.to).resample(input, c.from);
    EXPECT_NEAR(output.size(), c.to, 2.0);
    // Leaves out 5% at each end before measuring the level.
    EXPECT_NEAR(rms(output, output.size() / 20), kFirstChannelRms, 0.01);
    EXPECT_NEAR(zeroCrossingsPerSecond(output, c.to), 880.0, 6.0);
  }
}

TEST(AudioConverterTest, EmptyOrSameRateInputIsReturnedAsIs) {
  const AudioConverter converter;
  // 16000 is the default target, so the array below must come back unchanged.
  EXPECT_TRUE(converter.resample({}, 48000).empty());
  const std::vector<float> input = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(input, converter.resample(input, 16000));
}

TEST(AudioConverterTest, SixChannelBuffersAreAveragedAndInterpolatedLinearly) {
  // Channel c holds (c + 1) × ramp, so the channel average is 3.5 × ramp and linear
  // interpolation of a ramp is exact.
  const std::size_t frames = 300;
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "planar");
    // 24 kHz and six channels force the linear path. It also runs for both layouts, checking that
    // `sample` indexes each one correctly.
    AudioBuffer buffer{{24000, 6, interleaved}, std::vector<float>(frames * 6)};
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < 6; ++c) {
        const float value = static_cast<float>(c + 1) * 0.001f * static_cast<float>(f);
        // Uses the same index formula as `AudioBuffer::sample` for each layout.
        buffer.samples[interleaved ? f * 6 + c : c * frames + f] = value;
      }
    }
    const auto output = AudioConverter().resampleBuffer(buffer);
    ASSERT_EQ(200u, output.size());  // Int(300 ÷ 1.5)
    for (std::size_t i = 0; i < output.size(); ++i) {
      const double expected = 3.5 * 0.001 * std::min(1.5 * static_cast<double>(i), 299.0);
      ASSERT_NEAR(expected, output[i], 1e-5) << "sample " << i;
    }
  }
  // The rate equals the target, but six channels still take the averaging path. The two frames
  // average to 3.5 and 1.0.
  const AudioBuffer sameRate{{16000, 6, true}, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 6}};
  EXPECT_EQ((std::vector<float>{3.5f, 1.0f}), AudioConverter().resampleBuffer(sameRate));
}

TEST(AudioConverterTest, BuffersOfUpToTwoChannelsGiveTheirFirstChannel) {
  const auto left = sine(440, 48000, 48000, 0.5f);
  const auto right = sine(1000, 48000, 48000, 0.2f);
  // Planar stereo: all left samples first, then the right ones appended.
  AudioBuffer stereo{{48000, 2, false}, left};
  stereo.samples.insert(stereo.samples.end(), right.begin(), right.end());
  const auto output = AudioConverter().resampleBuffer(stereo);
  EXPECT_NEAR(output.size(), 16000.0, 2.0);
  EXPECT_NEAR(zeroCrossingsPerSecond(output, 16000), 880.0, 6.0);

  // Exactly the target format, so the first channel comes back as is.
  const AudioBuffer target{{16000, 1, false}, {0.25f, -0.5f}};
  EXPECT_EQ(target.samples, AudioConverter().resampleBuffer(target));
  // The 9s are right-channel samples and must be dropped.
  const AudioBuffer stereoAtTarget{{16000, 2, true}, {0.25f, 9, -0.5f, 9}};
  EXPECT_EQ(target.samples, AudioConverter().resampleBuffer(stereoAtTarget));
}

TEST(AudioConverterTest, BuffersWithoutWholeFramesAreRejected) {
  // A buffer with no channels, and 4 samples over 3 channels, which is not a whole frame.
  const AudioBuffer broken[] = {{{48000, 0, false}, {}}, {{48000, 3, true}, {1, 2, 3, 4}}};
  for (const auto& buffer : broken) {
    try {
      AudioConverter().resampleBuffer(buffer);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(AudioConverterErrorCase::failedToCreateBuffer, error.code());
    }
  }
}

TEST(AudioConverterTest, ErrorsCarryTheirFixedDescriptions) {
  using C = AudioConverterErrorCase;
  // Each case has a fixed text. A missing value prints as "Unknown error", and an integer value
  // prints as the status.
  const std::pair<AudioConverterError, std::string> cases[] = {
      {AudioConverterError(C::conversionFailed, {"bad rate"}), "Audio conversion failed: bad rate"},
      {AudioConverterError(C::conversionFailed), "Audio conversion failed: Unknown error"},
      {AudioConverterError(C::sampleBufferCopyFailed, {-50}),
       "Failed to copy samples from CMSampleBuffer (status: -50)"},
      {AudioConverterError(C::failedToCreateConverter), "Failed to create audio converter"},
      {AudioConverterError(C::failedToCreateBuffer), "Failed to create conversion buffer"},
      {AudioConverterError(C::sampleBufferFormatMissing),
       "Sample buffer is missing a valid audio format description."},
      {AudioConverterError(C::failedToCreateSourceFormat),
       "Failed to create a source audio format description for CMSampleBuffer."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(text, error.what());
  }
  const AudioSourceError sourceError(AudioSourceErrorCase::processingFailed, {"disk full"});
  EXPECT_EQ("Processing failed: disk full", std::string(sourceError.what()));
  // `caseText` gives the case name with its quoted value.
  EXPECT_EQ("processingFailed(\"disk full\")", sourceError.caseText());
}

TEST(AudioConverterTest, InvalidRatesAreErrorsNotCrashes) {
  const std::vector<float> input(100, 0.1f);
  // A zero or negative source rate, and a zero target rate, must throw rather than reach the
  // resampler.
  EXPECT_THROW(AudioConverter().resample(input, 0), AudioConverterError);
  EXPECT_THROW(AudioConverter().resample(input, -44100), AudioConverterError);
  EXPECT_THROW(AudioConverter::withSampleRate(0).resample(input, 44100), AudioConverterError);
}

}  // namespace
}  // namespace voxtrel
