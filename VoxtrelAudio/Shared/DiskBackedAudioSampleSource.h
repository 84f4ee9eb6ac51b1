#pragma once
// Samples held in a temporary raw file (consecutive little-endian 32-bit floats, no header), read
// through an open descriptor by positioned reads rather than mapped: pages read stay in the page
// cache, not in the process, so a long recording read from start to end never counts against
// its memory. The source owns the file: `cleanup()` deletes it, and so does the destructor if the
// owner has not; the source stays readable until it is destroyed. A file that is already
// unlinked (open only through the descriptor) vanishes with the source, even when the process is
// killed. Reads may run from several threads at once.

#include <cstddef>
#include <filesystem>
#include <mutex>

#include "VoxtrelAudio/Shared/AudioSampleSource.h"

namespace voxtrel {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  // Opens `fileURL`; sampleCount is the file's byte count ÷ 4, rounded down. Throws
  // std::system_error when the file cannot be opened (the file is left in place).
  explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);
  // Takes over the open file `fd`, already unlinked from `fileURL`; there is nothing left for
  // `cleanup()` to delete. Throws std::system_error (closing `fd`) when it cannot be examined.
  DiskBackedAudioSampleSource(std::filesystem::path fileURL, int fd);
  ~DiskBackedAudioSampleSource() override;
  DiskBackedAudioSampleSource(const DiskBackedAudioSampleSource&) = delete;
  DiskBackedAudioSampleSource& operator=(const DiskBackedAudioSampleSource&) = delete;

  static constexpr std::size_t floatStride = 4;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  std::size_t byteCount() const { return byteCount_; }
  std::int64_t sampleCount() const override { return sampleCount_; }
  // A read the system refuses (an I/O error on the temporary file) gives silence for the samples
  // it could not read, so that the copy rule holds.
  std::int64_t copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const override;

  // Deletes the temporary file; a failure to delete is ignored. Safe to call more than once.
  void cleanup();

 private:
  void adopt(int fd);

  std::filesystem::path fileURL_;
  int fd_ = -1;
  std::size_t byteCount_ = 0;
  std::int64_t sampleCount_ = 0;
  std::mutex mutex_;
  bool removed_ = false;
};

}  // namespace voxtrel
