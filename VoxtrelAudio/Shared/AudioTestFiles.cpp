/*
 * Test helpers that make audio inputs. runFfmpeg runs ffmpeg with fixed no-stdin, overwrite and
 * quiet options and throws with its standard error on a nonzero exit, and encodeExpression builds
 * an aevalsrc generator input on top of it. writeRawFloats and writeWav write files directly
 * without ffmpeg. haveFfmpeg caches its probe, so ffmpeg is run at most once per process.
 */
#include "VoxtrelAudio/Shared/AudioTestFiles.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "Common/Testing/ChildProcess.h"

namespace voxtrel::testing {

namespace {

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    // Writes the low `bytes` bytes of value least significant first. For example, 0x12345678 with
    // 2 bytes gives 0x78 then 0x56, the byte order the WAV fields use.
    out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

}  // namespace

bool haveFfmpeg() {
  // A function-local static is initialised once, even under concurrent calls.
  static const bool found =
      mervane::testing::runProcess({"ffmpeg", "-hide_banner", "-version"}).exitCode == 0;
  return found;
}

void runFfmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = mervane::testing::runProcess(argv);
  if (result.exitCode != 0) {
    throw std::runtime_error("ffmpeg failed: " + result.err);
  }
}

void encodeExpression(const std::filesystem::path& output, const std::string& expressions,
                      int sampleRate, double seconds,
                      const std::vector<std::string>& codecArguments) {
  // The generator input reads like "aevalsrc=EXPR:s=16000:d=1.000000", since std::to_string prints
  // six decimals.
  std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                        "aevalsrc=" + expressions +
                                            ":s=" + std::to_string(sampleRate) +
                                            ":d=" + std::to_string(seconds)};
  arguments.insert(arguments.end(), codecArguments.begin(), codecArguments.end());
  arguments.push_back(output.string());
  runFfmpeg(arguments);
}

void writeRawFloats(const std::filesystem::path& output, const std::vector<float>& samples) {
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (!out) {
    throw std::runtime_error("cannot write " + output.string());
  }
}

void writeWav(const std::filesystem::path& output, int sampleRate, int channels,
              const std::vector<std::int16_t>& samples) {
  std::ofstream out(output, std::ios::binary);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto count = static_cast<std::uint32_t>(channels);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size is the 44-byte header minus the 8 bytes of "RIFF" and this field, plus the data
  // bytes at 2 per sample.
  put(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, count, 2);
  put(out, rate, 4);
  // The byte rate is rate × channels × 2, so 44100 Hz stereo gives 176400, with a block align of
  // 4.
  put(out, rate * count * 2, 4);
  put(out, count * 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, dataBytes, 4);
  for (const std::int16_t sample : samples) {
    // The unsigned cast keeps the two's-complement bits, so negative samples are written
    // correctly.
    put(out, static_cast<std::uint16_t>(sample), 2);
  }
  if (!out) {
    throw std::runtime_error("cannot write " + output.string());
  }
}

}  // namespace voxtrel::testing
