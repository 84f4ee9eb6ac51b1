/*
 * Implements the cross-process cache lock. The constructor derives the lock file beside the
 * folder, opens or creates it, and takes the flock in the requested mode, closing the descriptor
 * if that fails. acquire first tries without blocking, so it can log once before it waits. It
 * repeats the blocking call when a signal interrupts it, and change reuses it for a new mode.
 */
#include "VoxtrelAudio/Shared/Download/RepositoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

}  // namespace

fs::path RepositoryLock::lockFile(const fs::path& folder) {
  // For example, "/cache/models/repo" gives "/cache/models/.repo.lock".
  return folder.parent_path() / ("." + folder.filename().string() + ".lock");
}

RepositoryLock::RepositoryLock(const fs::path& folder, Mode mode) : file_(lockFile(folder)) {
  // The parent folder of the lock file may not exist yet on a first download.
  fs::create_directories(file_.parent_path());
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw fs::filesystem_error("cannot open the cache lock", file_, lastError());
  }
  try {
    acquire(mode);
  } catch (...) {
    ::close(fd_);
    // A destructor never runs for a throwing constructor, so the descriptor is closed here before
    // rethrowing.
    throw;
  }
}

RepositoryLock::~RepositoryLock() {
  // Closing the only descriptor of the open file releases the lock.
  ::close(fd_);
}

void RepositoryLock::change(Mode mode) {
  acquire(mode);
}

void RepositoryLock::acquire(Mode mode) {
  const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
  // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK instead of blocking.
  if (::flock(fd_, operation | LOCK_NB) == 0) {
    return;
  }
  if (errno != EWOULDBLOCK) {
    throw fs::filesystem_error("cannot lock the model cache", file_, lastError());
  }
  logger_.info("Waiting for another process using the model cache (" + file_.string() + ")");
  // An interrupted wait (EINTR) is retried; any other error throws.
  while (::flock(fd_, operation) != 0) {
    if (errno != EINTR) {
      throw fs::filesystem_error("cannot lock the model cache", file_, lastError());
    }
  }
}

}  // namespace voxtrel
