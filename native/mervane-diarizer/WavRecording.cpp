#include "WavRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mervane::diarizer {

namespace {

constexpr std::int64_t kHeaderBytes = 44;
constexpr std::int64_t kSamplesPerMs = 16;
// Times beyond this (about 290 years) cannot name samples of any file and would overflow.
constexpr std::int64_t kLatestMs = std::int64_t{1} << 53;
constexpr std::size_t kChunkSamples = 65536;

}  // namespace

WavRecording::WavRecording(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
}

WavRecording::~WavRecording() {
  ::close(fd_);
}

std::vector<float> WavRecording::readSamples(std::int64_t startMs, std::int64_t endMs,
                                             std::optional<std::int64_t> limit) const {
  const std::int64_t from = std::clamp<std::int64_t>(startMs, 0, kLatestMs);
  const std::int64_t to = std::clamp<std::int64_t>(endMs, -kLatestMs, kLatestMs);
  std::int64_t count = (to - from) * 16000 / 1000;
  if (limit) {
    count = std::min(count, *limit);
  }
  std::vector<float> samples;
  if (count < 1) {
    return samples;
  }
  // Read in chunks, so that a span reaching far past the end of the file costs nothing.
  std::vector<std::int16_t> chunk;
  off_t offset = static_cast<off_t>(kHeaderBytes + 2 * from * kSamplesPerMs);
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
