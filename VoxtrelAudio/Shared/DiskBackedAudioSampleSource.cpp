/*
 * Implements the disk-backed sample source. Both constructors end in `adopt`, which records the
 * descriptor and derives the sample count from the file's size. `copySamples` reads with `pread`,
 * which takes its own file position, so concurrent readers share one descriptor without sharing an
 * offset. `cleanup` and the destructor share `removed_` under `mutex_`, so the file is deleted at
 * most once. Only the destructor closes the descriptor.
 */
#include "VoxtrelAudio/Shared/DiskBackedAudioSampleSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

namespace voxtrel {

// The file holds little-endian floats and is read in place.
static_assert(std::endian::native == std::endian::little);

namespace {

// Wraps whatever `errno` holds at the moment of the call, so it must run before any other call can
// change `errno`.
[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {
  // `O_NOFOLLOW` makes the open fail when the last path component is a symbolic link, and
  // `O_CLOEXEC` keeps the descriptor out of child processes.
  const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throwSystemError("open " + fileURL_.string());
  }
  adopt(fd);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL, int fd)
    : fileURL_(std::move(fileURL)), removed_(true) {
  adopt(fd);
}

// Keeps `fd` for reading, or closes it and throws when its size cannot be read.
void DiskBackedAudioSampleSource::adopt(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // `close` may overwrite `errno`, so the `fstat` error is saved and restored and the thrown
    // error still reports why the stat failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    throwSystemError("stat " + fileURL_.string());
  }
  fd_ = fd;
  byteCount_ = static_cast<std::size_t>(info.st_size);
  // Integer division drops a partial trailing float; a 10-byte file gives 2 samples and its last 2
  // bytes are never read.
  sampleCount_ = static_cast<std::int64_t>(byteCount_ / floatStride);
}

DiskBackedAudioSampleSource::~DiskBackedAudioSampleSource() {
  cleanup();
  ::close(fd_);
}

std::int64_t DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                                      std::int64_t count) const {
  std::int64_t start = offset;
  // Only `n` samples are copied, and the file is read from `start`, not from `offset`.
  const std::int64_t n = copyableCount(sampleCount_, start, count);
  auto* bytes = reinterpret_cast<char*>(destination);
  const auto total = static_cast<std::size_t>(n) * floatStride;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t got =
        ::pread(fd_, bytes + done, total - done, static_cast<off_t>(start * floatStride + done));
    // A read interrupted by a signal is simply retried.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of file and a negative value means an error. Either way the rest of the
    // destination is zero-filled, which reads as 0.0f, and `n` is still returned.
    if (got <= 0) {
      std::fill(bytes + done, bytes + total, 0);
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return n;
}

void DiskBackedAudioSampleSource::cleanup() {
  // The lock makes concurrent `cleanup` calls, and one racing the destructor, delete the file
  // once.
  std::scoped_lock lock(mutex_);
  if (!removed_) {
    std::error_code ignored;
    // The `error_code` overload keeps a failed delete from throwing. `removed_` is set even then,
    // so a failed delete is never retried.
    std::filesystem::remove(fileURL_, ignored);
    removed_ = true;
  }
}

}  // namespace voxtrel
