#pragma once
// Log-mel front end of the streaming diarization engines: frames centred every hop samples, a
// Hann window of winLength samples centred in an nFFT-point frame, power spectrum, Slaney-style
// triangular mel filters with area normalisation, natural logarithm with a floor. No mean or
// variance normalisation. Rates in Hz, lengths in samples.
//
// The window, filter bank, FFT plan and scratch buffers are built once per instance and reused
// by every call; an instance serves one stream at a time (calls are serialised by its lock).

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace voxtrel {

struct AudioMelSpectrogramOptions {
  enum class LogFloorMode {
    additive,  // ln(e + logFloor)
    clamped,   // ln(max(e, logFloor))
  };

  static constexpr float defaultPreemph = 0.97f;
  static constexpr float floorTwoToMinus24 = 5.9604645e-8f;

  int sampleRate = 16000;
  int nMels = 128;
  int nFFT = 512;
  int hopLength = 160;
  int winLength = 400;
  float preemph = defaultPreemph;
  int padTo = 1;
  float logFloor = floorTwoToMinus24;
  LogFloorMode logFloorMode = LogFloorMode::additive;
  bool windowPeriodic = false;

  // The parameter sets of the engines.
  static AudioMelSpectrogramOptions sortformerStreaming();
  static AudioMelSpectrogramOptions nemotron3Streaming();  // the model applies pre-emphasis
  static AudioMelSpectrogramOptions nemotron3WholeRecording();
  static AudioMelSpectrogramOptions lsEend(int sampleRate, int nMels, int hopLength, int winLength);

  // Throws std::invalid_argument naming the first unusable field.
  void validate() const;
  int binCount() const { return nFFT / 2 + 1; }

  bool operator==(const AudioMelSpectrogramOptions&) const = default;
};

class AudioMelSpectrogram {
 public:
  using LogFloorMode = AudioMelSpectrogramOptions::LogFloorMode;
  enum class PaddingMode {
    center,     // nFFT ÷ 2 zeros before and after the audio
    prePadded,  // the audio already carries its context
  };

  struct Result {
    std::vector<float> mel;  // numFrames × nMels, frame-major; frames from melLength on are 0
    int melLength = 0;       // frames computed
    int numFrames = 0;       // melLength rounded up to a multiple of padTo
  };

  explicit AudioMelSpectrogram(const AudioMelSpectrogramOptions& options);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  // `lastAudioSample` is the sample just before audio[0] (for pre-emphasis); a given
  // `expectedFrameCount` replaces the computed frame count.
  Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f,
                               PaddingMode paddingMode = PaddingMode::center,
                               std::optional<int> expectedFrameCount = std::nullopt);

  // Frames the audio gives in a mode, before padTo rounding.
  int frameCount(std::size_t sampleCount, PaddingMode paddingMode) const;

  const AudioMelSpectrogramOptions& options() const { return options_; }
  float fMin() const { return 0.0f; }
  float fMax() const { return static_cast<float>(options_.sampleRate) / 2.0f; }
  // nMels rows of nFFT ÷ 2 + 1 weights.
  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }

 private:
  struct Fft;

  void computeFrame(std::span<const float> audio, float lastAudioSample, std::size_t padding,
                    std::size_t signalLength, std::size_t windowStart, float* melOut);

  AudioMelSpectrogramOptions options_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // Non-zero bins of each filter: [first, last).
  std::vector<std::pair<int, int>> filterSpans_;
  std::unique_ptr<Fft> fft_;
  std::vector<float> powerSpec_;
  std::mutex mutex_;
};

// Slaney mel scale in single precision.
float hzToMel(float hz);
float melToHz(float mel);

}  // namespace voxtrel
