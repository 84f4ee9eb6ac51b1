#pragma once
// A lock on one repository folder of the model cache, held across processes: flock(2) on a file
// beside the folder (".<folder name>.lock"), since the folder itself is deleted and made again.
// Writers (download, delete) take it exclusively, readers (loading) shared. flock locks belong to
// an open file description, so two locks of one process on one folder also exclude each other:
// never take a second lock on a folder while holding one.

#include <filesystem>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class RepositoryLock {
 public:
  enum class Mode { shared, exclusive };

  // Blocks until the lock is granted; throws std::filesystem::filesystem_error when the lock
  // file cannot be made.
  RepositoryLock(const std::filesystem::path& folder, Mode mode);
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  // Changes the mode; not atomic (another process may take the lock in between).
  void change(Mode mode);

  static std::filesystem::path lockFile(const std::filesystem::path& folder);

 private:
  void acquire(Mode mode);

  std::filesystem::path file_;
  int fd_ = -1;
  Logger logger_{"ModelHub"};
};

}  // namespace voxtrel
