#include "WavRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "Settings.h"

namespace mervane::diarizer {

namespace {

constexpr std::int64_t kHeaderBytes = 44;
constexpr std::size_t kChunkSamples = 65536;
// A WAV file holds a few chunks (format, a LIST of tags, data); more means it is no WAV file.
constexpr int kMostChunks = 64;

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::uint16_t littleEndian16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

bool readAt(int fd, unsigned char* bytes, std::size_t count, std::int64_t offset) {
  return ::pread(fd, bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
}

// Where the samples of a 16 kHz mono 16-bit PCM WAV file start: after its format chunk and any
// other chunks (tags that recorders add) before "data". Nothing for any other file. The sizes of
// the RIFF and data chunks are not read, since recorders that stream often leave them unset.
std::optional<std::int64_t> voiceprintDataOffset(int fd) {
  unsigned char riff[12];
  if (!readAt(fd, riff, sizeof riff, 0) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  bool format = false;
  std::int64_t offset = sizeof riff;
  for (int chunk = 0; chunk < kMostChunks; ++chunk) {
    unsigned char head[8];
    if (!readAt(fd, head, sizeof head, offset)) {
      return std::nullopt;
    }
    const std::int64_t size = littleEndian32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      return format ? std::optional<std::int64_t>(offset + 8) : std::nullopt;
    }
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fields[16];
      if (size < 16 || !readAt(fd, fields, sizeof fields, offset + 8)) {
        return std::nullopt;
      }
      format = littleEndian16(fields) == 1 && littleEndian16(fields + 2) == 1 &&
               littleEndian32(fields + 4) == settings::sampleRate &&
               littleEndian32(fields + 8) == 2 * settings::sampleRate &&
               littleEndian16(fields + 12) == 2 && littleEndian16(fields + 14) == 16;
      if (!format) {
        return std::nullopt;
      }
    }
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

WavRecording::WavRecording(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  dataOffset_ = voiceprintDataOffset(fd_);
}

WavRecording::~WavRecording() {
  ::close(fd_);
}

bool WavRecording::hasVoiceprintFormat() const {
  return dataOffset_.has_value();
}

std::vector<float> WavRecording::readRange(std::int64_t first, std::int64_t count) const {
  std::vector<float> samples;
  // Read in chunks, so that a span reaching far past the end of the file costs nothing.
  std::vector<std::int16_t> chunk;
  off_t offset = static_cast<off_t>(dataOffset_.value_or(kHeaderBytes) + 2 * first);
  while (static_cast<std::int64_t>(samples.size()) < count) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(count - static_cast<std::int64_t>(samples.size()), kChunkSamples));
    chunk.resize(wanted);
    const ssize_t got = ::pread(fd_, chunk.data(), wanted * 2, offset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read the recording");
    }
    const auto whole = static_cast<std::size_t>(got) / 2;
    for (std::size_t i = 0; i < whole; ++i) {
      const auto bytes = reinterpret_cast<const unsigned char*>(&chunk[i]);
      const auto value = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
      samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    if (whole < wanted) {
      break;
    }
    offset += got;
  }
  return samples;
}

}  // namespace mervane::diarizer
