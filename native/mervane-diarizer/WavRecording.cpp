#include "WavRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "Settings.h"

namespace mervane::diarizer {

namespace {

constexpr std::int64_t kHeaderBytes = 44;
constexpr std::size_t kChunkSamples = 65536;

// The header's bytes 0 … 3 and 8 … 39, after which the data chunk's size field follows.
constexpr std::array<unsigned char, 4> kRiff = {'R', 'I', 'F', 'F'};
constexpr unsigned char kFormatBytes[] = {'W',
                                          'A',
                                          'V',
                                          'E',
                                          'f',
                                          'm',
                                          't',
                                          ' ',
                                          16,
                                          0,
                                          0,
                                          0,  // format chunk size
                                          1,
                                          0,  // PCM
                                          1,
                                          0,  // mono
                                          settings::sampleRate & 0xff,
                                          (settings::sampleRate >> 8) & 0xff,
                                          0,
                                          0,  // rate
                                          (2 * settings::sampleRate) & 0xff,
                                          ((2 * settings::sampleRate) >> 8) & 0xff,
                                          0,
                                          0,  // bytes/s
                                          2,
                                          0,  // block alignment
                                          16,
                                          0,  // bits per sample
                                          'd',
                                          'a',
                                          't',
                                          'a'};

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

bool WavRecording::hasVoiceprintFormat() const {
  std::array<unsigned char, kHeaderBytes> header{};
  if (::pread(fd_, header.data(), header.size(), 0) != kHeaderBytes) {
    return false;
  }
  return std::equal(kRiff.begin(), kRiff.end(), header.begin()) &&
         std::equal(std::begin(kFormatBytes), std::end(kFormatBytes), header.begin() + 8);
}

std::vector<float> WavRecording::readRange(std::int64_t first, std::int64_t count) const {
  std::vector<float> samples;
  // Read in chunks, so that a span reaching far past the end of the file costs nothing.
  std::vector<std::int16_t> chunk;
  off_t offset = static_cast<off_t>(kHeaderBytes + 2 * first);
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
