/*
 * Builds and recognizes the 44-byte header of mono 16-bit PCM at settings::sampleRate, and gives
 * VoiceprintRecording a WavRecording to read. An input whose header matches, apart from its two
 * size fields, is opened in place. Any other input is decoded to float samples by AudioConverter,
 * written in that form to a temporary file, opened, and then unlinked. isVoiceprintWav and
 * writeVoiceprintWav both build on headerFor, so a file written here passes the in-place check.
 */
#include "VoiceprintRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Settings.h"
#include "VoxtrelAudio/Shared/AudioConverter.h"

namespace mervane::diarizer {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint16_t kPcmFormat = 1;
constexpr std::uint16_t kMono = 1;
constexpr std::uint16_t kBitsPerSample = 16;

using Header = std::array<unsigned char, kHeaderBytes>;

// Little-endian, low byte first, as RIFF stores its integers.
void put16(Header& header, std::size_t at, std::uint16_t value) {
  header[at] = static_cast<unsigned char>(value & 0xff);
  header[at + 1] = static_cast<unsigned char>(value >> 8);
}

void put32(Header& header, std::size_t at, std::uint32_t value) {
  for (std::size_t k = 0; k < 4; ++k) {
    header[at + k] = static_cast<unsigned char>((value >> (8 * k)) & 0xff);
  }
}

// Copies only the four characters; the literal's terminating zero is not written.
void putText(Header& header, std::size_t at, const char (&text)[5]) {
  std::memcpy(header.data() + at, text, 4);
}

// The header of `dataBytes` bytes of samples; the size fields are what a reader checks against.
Header headerFor(std::uint32_t dataBytes) {
  // The fields sit at fixed offsets: the RIFF tag and size, WAVE, a fmt chunk with 16 bytes of
  // format data, then the data tag and size at 36 and 40.
  Header header{};
  putText(header, 0, "RIFF");
  // The RIFF size counts everything after its own 8 bytes: the other 36 header bytes plus the
  // samples, so 32000 data bytes give 32036.
  put32(header, 4, 36 + dataBytes);
  putText(header, 8, "WAVE");
  putText(header, 12, "fmt ");
  put32(header, 16, 16);
  put16(header, 20, kPcmFormat);
  put16(header, 22, kMono);
  put32(header, 24, settings::sampleRate);
  // The byte rate is the sample rate times 2 bytes per sample, and the block align is 2 bytes for
  // one channel.
  put32(header, 28, settings::sampleRate * kBitsPerSample / 8);
  put16(header, 32, kBitsPerSample / 8);
  put16(header, 34, kBitsPerSample);
  putText(header, 36, "data");
  put32(header, 40, dataBytes);
  return header;
}

// Every field but the two sizes, which recorders often leave unset while writing.
bool sameFormat(const Header& a, const Header& b) {
  const auto equal = [&](std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                      a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
  };
  // Bytes 4–7 (RIFF size) and 40–43 (data size) are skipped. Everything else must match, including
  // the data tag at 36, so a file with another chunk before the samples is refused.
  return equal(0, 4) && equal(8, 40);
}

std::filesystem::path makeTemporaryFile() {
  // mkstemps replaces XXXXXX and keeps the 4-character ".wav" suffix. It creates the file, so no
  // other process gets the same name.
  std::string name = (std::filesystem::temp_directory_path() / "mervane-voiceprints-XXXXXX.wav");
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  }
  ::close(fd);
  return name;
}

}  // namespace

bool isVoiceprintWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Header header{};
  // A missing file, or one shorter than 44 bytes, fails this read and counts as another form.
  if (!in.read(reinterpret_cast<char*>(header.data()), kHeaderBytes)) {
    return false;
  }
  // The sizes in this header are 0, which does not matter because sameFormat ignores them.
  return sameFormat(header, headerFor(0));
}

void writeVoiceprintWav(const std::filesystem::path& file, std::span<const float> samples) {
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
    // Non-finite samples become 0. Scaling by 32768 maps 0.5 to 16384 and −1.0 to −32768, while
    // 1.0 gives 32768 and is clipped to 32767.
    const float scaled = std::isfinite(sample) ? std::round(sample * 32768.0f) : 0.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  });
  // The cap at UINT32_MAX − 36 keeps the RIFF size field, 36 + dataBytes, from wrapping.
  const auto dataBytes =
      static_cast<std::uint32_t>(std::min<std::size_t>(pcm.size() * 2, UINT32_MAX - 36));
  const auto header = headerFor(dataBytes);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), kHeaderBytes);
  out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * 2));
  // A failed write leaves the stream failed, so this single check also covers both writes above.
  if (!out.flush()) {
    throw std::system_error(EIO, std::generic_category(), "cannot write " + file.string());
  }
}

VoiceprintRecording::VoiceprintRecording(const std::filesystem::path& input) {
  // Already in the voiceprint form, so it is read in place with no copy.
  if (isVoiceprintWav(input)) {
    wav_ = std::make_unique<WavRecording>(input);
    return;
  }
  // A decoding error propagates before any temporary file exists.
  const auto samples = voxtrel::AudioConverter().resampleAudioFile(input);
  const auto temporary = makeTemporaryFile();
  try {
    writeVoiceprintWav(temporary, samples);
    wav_ = std::make_unique<WavRecording>(temporary);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  // Read through the open descriptor from here on, so nothing is left behind even when the
  // process is killed.
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
}

}  // namespace mervane::diarizer
