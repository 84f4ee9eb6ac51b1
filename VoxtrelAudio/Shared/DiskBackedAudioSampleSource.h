#pragma once
// Samples held in a temporary raw file (consecutive little-endian 32-bit floats, no header),
// memory-mapped read-only. The source owns the file: `cleanup()` deletes it, and so does the
// destructor if the owner has not; the mapping stays readable until the source is destroyed. A
// file that is already unlinked (open only through a descriptor) vanishes with the mapping, even
// when the process is killed. Reads may run from several threads at once.

#include <cstddef>
#include <filesystem>
#include <mutex>

#include "VoxtrelAudio/Shared/AudioSampleSource.h"

namespace voxtrel {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  // Maps `fileURL`; sampleCount is the file's byte count ÷ 4, rounded down. Throws
  // std::system_error when the file cannot be opened or mapped (the file is left in place).
  explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);
  // Maps the open file `fd`, already unlinked from `fileURL`, and closes the descriptor; there is
  // nothing left for `cleanup()` to delete. Throws std::system_error when it cannot be mapped.
  DiskBackedAudioSampleSource(std::filesystem::path fileURL, int fd);
  ~DiskBackedAudioSampleSource() override;
  DiskBackedAudioSampleSource(const DiskBackedAudioSampleSource&) = delete;
  DiskBackedAudioSampleSource& operator=(const DiskBackedAudioSampleSource&) = delete;

  static constexpr std::size_t floatStride = 4;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  std::size_t mappedByteCount() const { return mappedBytes_; }
  std::int64_t sampleCount() const override { return sampleCount_; }
  std::int64_t copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const override;

  // Deletes the temporary file; a failure to delete is ignored. Safe to call more than once.
  void cleanup();

 private:
  void map(int fd);

  std::filesystem::path fileURL_;
  void* mappedData_ = nullptr;
  std::size_t mappedBytes_ = 0;
  std::int64_t sampleCount_ = 0;
  std::mutex mutex_;
  bool removed_ = false;
};

}  // namespace voxtrel
