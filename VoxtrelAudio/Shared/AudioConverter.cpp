/*
 * Decodes files and converts sample arrays to mono float at the converter's target rate.
 * `resampleAudioFile` pulls first-channel frames from `AudioFileDecoder` in chunks into one array,
 * then makes one `convertMono` pass. `resample` and most `resampleBuffer` inputs take that same
 * single pass. Buffers of more than two channels go instead to `linearResample`, which averages
 * and interpolates without the band-limited resampler. `convertMono` checks both rates and turns a
 * `std::runtime_error` from `resampleMono` into `AudioConverterError` with case
 * `conversionFailed`.
 */
#include "VoxtrelAudio/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "VoxtrelAudio/Shared/AudioErrors.h"
#include "VoxtrelAudio/Shared/AudioFileDecoder.h"
#include "VoxtrelAudio/Shared/SoxrResampler.h"

namespace voxtrel {

namespace {

// Room reserved up front from the container's announced length; a bogus header must not make
// the decoder allocate more than this before any audio is read.
constexpr std::int64_t kMaxReservedFrames = std::int64_t{48000} * 60 * 60;
// Reads take about a second of audio; a header claiming a rate far beyond any recording's must
// not make the read buffer gigabytes long.
constexpr double kMaxFramesPerRead = 1 << 20;

// Refuses zero, negative, NaN and infinite rates.
bool usableRate(double rate) {
  return rate > 0 && std::isfinite(rate);
}

std::string formatRatio(double value) {
  // `std::to_string` gives six decimals, so trailing zeros and a bare point are stripped. For
  // example, "3.000000" becomes "3", and "0.333333" stays as it is.
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// Reads channel 0 through `sample`, so both layouts work. For example, the interleaved stereo
// {0.25, 9, -0.5, 9} gives {0.25, -0.5}.
std::vector<float> firstChannel(const AudioBuffer& buffer) {
  std::vector<float> mono(buffer.frameCount());
  for (std::size_t frame = 0; frame < mono.size(); ++frame) {
    mono[frame] = buffer.sample(0, frame);
  }
  return mono;
}

}  // namespace

AudioConverter::AudioConverter(AudioFormat targetFormat, bool debug)
    : debug_(debug), targetFormat_{targetFormat.sampleRate, 1, false} {}

AudioConverter AudioConverter::withSampleRate(double sampleRateHz, bool debug) {
  return AudioConverter(AudioFormat{sampleRateHz, 1, false}, debug);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path,
                                                     std::optional<std::size_t> maxSamples) const {
  // Errors from opening the file are not caught here and reach the caller.
  AudioFileDecoder decoder(path);
  const double sourceRate = decoder.sampleRate();
  // Each read is about one second of source audio. 44100 Hz gives 44100 frames, anything below
  // 4096 Hz gives 4096, and rates above 1048576 are capped there.
  const std::size_t framesPerRead =
      static_cast<std::size_t>(std::clamp(std::floor(sourceRate), 4096.0, kMaxFramesPerRead));
  // With a limit, the source frames it takes and one read more, which covers the resampler's
  // filter: what follows cannot change the first `maxSamples` samples.
  const std::size_t inputLimit =
      maxSamples ? static_cast<std::size_t>(std::ceil(static_cast<double>(*maxSamples) *
                                                      sourceRate / targetFormat_.sampleRate)) +
                       framesPerRead
                 : std::numeric_limits<std::size_t>::max();
  // Worked example of `inputLimit`: with `maxSamples` 16000 from 48 kHz to 16 kHz, 48000 frames
  // plus one read of 48000 gives 96000. The loop checks the limit only before each read, so up to
  // one read more may arrive.
  std::vector<float> mono;
  // The announced length is only a claim: a small file claiming hours reserves no more frames
  // than it has bytes; a longer decode grows as it reads.
  std::error_code sizeError;
  // If `file_size` fails, `sizeError` is set and the byte bound becomes 0, so nothing is reserved.
  const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(path, sizeError));
  // The reservation is the decoder's estimate clamped to the range from 0 to the smallest of one
  // hour at 48 kHz, the file's byte count and the input limit. For example, a 1024-byte file
  // claiming ten hours reserves at most 1024 floats, and a negative estimate reserves none.
  mono.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(
      decoder.estimatedFrameCount(), 0,
      std::min({kMaxReservedFrames, sizeError ? 0 : fileBytes,
                static_cast<std::int64_t>(std::min<std::size_t>(
                    inputLimit, static_cast<std::size_t>(kMaxReservedFrames)))}))));
  std::vector<float> chunk(framesPerRead);
  // Stops at the limit, at end of stream (a read of zero frames) or at a read error.
  while (mono.size() < inputLimit) {
    std::size_t frames = 0;
    try {
      frames = decoder.readFirstChannel(chunk.data(), framesPerRead);
    } catch (const AudioFileError& error) {
      if (mono.empty()) {
        throw;
      }
      // The audio read so far is still resampled and trimmed below.
      logger_.warning("Decoding stopped after " + std::to_string(mono.size()) +
                      " samples: " + error.what());
      break;
    }
    if (frames == 0) {
      break;
    }
    mono.insert(mono.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(frames));
  }
  // An empty result returns before `convertMono`, so an empty file never reaches the rate checks.
  if (mono.empty()) {
    return {};
  }
  // Equal rates skip the resampler completely, so 16 kHz float input comes back bit for bit.
  if (sourceRate != targetFormat_.sampleRate) {
    mono = convertMono(std::move(mono), sourceRate);
  }
  // The over-read past `maxSamples` yields extra output, which is cut here.
  if (maxSamples && mono.size() > *maxSamples) {
    mono.resize(*maxSamples);
  }
  return mono;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples,
                                            double sourceRateHz) const {
  // An empty span returns before any rate check, so an empty input with a bad rate does not throw.
  if (samples.empty()) {
    return {};
  }
  if (sourceRateHz == targetFormat_.sampleRate) {
    return {samples.begin(), samples.end()};
  }
  return convertMono({samples.begin(), samples.end()}, sourceRateHz);
}

// The order of checks matters. A 0-channel buffer, or one like 4 samples over 3 channels, throws
// `failedToCreateBuffer` before any other path.
std::vector<float> AudioConverter::resampleBuffer(const AudioBuffer& buffer) const {
  if (!buffer.hasChannelData()) {
    throw AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer);
  }
  if (buffer.format == targetFormat_) {
    return firstChannel(buffer);
  }
  // More than two channels always takes the averaging path, even when the rate already matches.
  if (buffer.format.channelCount > 2) {
    return linearResample(buffer);
  }
  if (buffer.frameCount() == 0) {
    return {};
  }
  std::vector<float> mono = firstChannel(buffer);
  if (buffer.format.sampleRate == targetFormat_.sampleRate) {
    return mono;
  }
  return convertMono(std::move(mono), buffer.format.sampleRate);
}

// One pass of the band-limited resampler over a whole mono array.
std::vector<float> AudioConverter::convertMono(std::vector<float> mono, double sourceRateHz) const {
  // The source rate is checked first. `resample(input, 0)` gives `failedToCreateSourceFormat`, and
  // a converter built with rate 0 gives `failedToCreateConverter`.
  if (!usableRate(sourceRateHz)) {
    throw AudioConverterError(AudioConverterErrorCase::failedToCreateSourceFormat);
  }
  if (!usableRate(targetFormat_.sampleRate)) {
    throw AudioConverterError(AudioConverterErrorCase::failedToCreateConverter);
  }
  std::vector<float> output;
  try {
    output = resampleMono(mono, sourceRateHz, targetFormat_.sampleRate);
  } catch (const std::runtime_error& error) {
    // The resampler's message becomes the case value, as in "Audio conversion failed: bad rate".
    throw AudioConverterError(AudioConverterErrorCase::conversionFailed, {error.what()});
  }
  if (debug_) {
    // The logged ratio is output over input samples. For example, 48000 in and 16000 out logs
    // "0.333333".
    logger_.debug("Audio conversion: " + std::to_string(mono.size()) + " samples → " +
                  std::to_string(output.size()) + " samples, ratio: " +
                  formatRatio(static_cast<double>(output.size()) / mono.size()));
  }
  return output;
}

// Averages all channels, then interpolates linearly between neighbouring samples.
std::vector<float> AudioConverter::linearResample(const AudioBuffer& buffer) const {
  const std::size_t channels = static_cast<std::size_t>(buffer.format.channelCount);
  const std::size_t n = buffer.frameCount();
  // Averages channels per frame. In the test buffer of frames {1..6} and {0,0,0,0,0,6}, that gives
  // 3.5 and 1.0.
  std::vector<float> mono(n, 0.0f);
  for (std::size_t frame = 0; frame < n; ++frame) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      sum += buffer.sample(channel, frame);
    }
    mono[frame] = sum / static_cast<float>(channels);
  }
  const double source = buffer.format.sampleRate;
  const double destination = targetFormat_.sampleRate;
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                  formatRatio(source) + "Hz → " + formatRatio(destination) + "Hz");
  }
  // The empty-buffer check comes before rate validation, so an empty buffer returns empty whatever
  // its rates.
  if (source == destination || n == 0) {
    return mono;
  }
  if (!usableRate(source) || !usableRate(destination)) {
    throw AudioConverterError(AudioConverterErrorCase::failedToCreateSourceFormat);
  }
  // Worked example: 24 kHz to 16 kHz gives a step of 1.5. 300 frames give floor(300 ÷ 1.5) = 200
  // outputs, and output i sits at source position 1.5 × i.
  const double step = source / destination;
  const auto count = static_cast<std::size_t>(static_cast<double>(n) / step);
  std::vector<float> output(count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    // Position stays below n because i < n ÷ step. For example, i = 199 gives position 298.5, so k
    // = 298 and the output mixes frames 298 and 299 half and half. A position landing exactly on
    // the last frame copies it.
    if (k + 1 < n) {
      output[i] = (1.0f - fraction) * mono[k] + fraction * mono[k + 1];
    } else if (k + 1 == n) {
      output[i] = mono[k];
    }
  }
  return output;
}

}  // namespace voxtrel
