#include "VoxtrelAudio/Shared/DiskBackedAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <system_error>

namespace voxtrel {

// The file holds little-endian floats and is read in place.
static_assert(std::endian::native == std::endian::little);

namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {
  const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throwSystemError("open " + fileURL_.string());
  }
  map(fd);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL, int fd)
    : fileURL_(std::move(fileURL)), removed_(true) {
  map(fd);
}

// Maps the whole file and closes `fd` on every path.
void DiskBackedAudioSampleSource::map(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    throwSystemError("stat " + fileURL_.string());
  }
  mappedBytes_ = static_cast<std::size_t>(info.st_size);
  if (mappedBytes_ > 0) {
    mappedData_ = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, fd, 0);
    if (mappedData_ == MAP_FAILED) {
      const int error = errno;
      mappedData_ = nullptr;
      ::close(fd);
      errno = error;
      throwSystemError("map " + fileURL_.string());
    }
  }
  ::close(fd);
  sampleCount_ = static_cast<std::int64_t>(mappedBytes_ / floatStride);
}

DiskBackedAudioSampleSource::~DiskBackedAudioSampleSource() {
  cleanup();
  if (mappedData_ != nullptr) {
    ::munmap(mappedData_, mappedBytes_);
  }
}

std::int64_t DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                                      std::int64_t count) const {
  return copyRange(static_cast<const float*>(mappedData_), sampleCount_, destination, offset,
                   count);
}

void DiskBackedAudioSampleSource::cleanup() {
  std::scoped_lock lock(mutex_);
  if (!removed_) {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
    removed_ = true;
  }
}

}  // namespace voxtrel
