/*
 * Turns diarization segments into RTTM text and writes it to a path. rttmText builds one line per
 * turn, with withoutBlanks keeping every field free of blanks and seconds formatting millisecond
 * times. writeRttm writes directly into anything that is not a regular file. Otherwise it writes a
 * temporary file beside the target, syncs it and renames it over the target. saveRttm joins the
 * two and turns any thrown error into a line on the error writer and a false result.
 */
#include "RttmFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Common/ErrorText.h"

namespace mervane::diarizer {

namespace fs = std::filesystem;

namespace {

// Every blank becomes "_" so a name never splits an RTTM line into extra columns. An empty name
// becomes "_" so no field is empty and the column count stays fixed.
std::string withoutBlanks(std::string text) {
  for (auto& c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      c = '_';
    }
  }
  return text.empty() ? "_" : text;
}

std::string seconds(std::int64_t milliseconds) {
  char text[32];
  // The milliseconds are divided by 1000 and printed with three decimals, so 1250 ms gives "1.250"
  // and 0 gives "0.000".
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

// Reads errno at the throw, so it must be called right after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view text, const std::string& what) {
  // The shared writeAll returns an error number instead of leaving it in errno, so that number is
  // passed on directly.
  if (const int error = mervane::writeAll(fd, text)) {
    throw std::system_error(error, std::generic_category(), what);
  }
}

fs::path folderOf(const fs::path& file) {
  // A bare file name such as "out.rttm" has no parent, so its folder is the working directory.
  // Without this, the temporary path and the access check would use an empty folder.
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

std::string rttmFileId(const fs::path& recording) {
  return withoutBlanks(recording.stem().string());
}

std::string rttmText(std::string_view fileId, const std::vector<Segment>& segments) {
  const std::string file = withoutBlanks(std::string(fileId));
  std::string text;
  for (const auto& segment : segments) {
    // Turns of zero or negative length are skipped, so a turn from 5000 to 5000 ms gives no line.
    if (segment.endMs <= segment.startMs) {
      continue;
    }
    // The fourth field is the duration, end minus start: a turn from 1250 to 4000 ms gives onset
    // 1.250 and duration 2.750.
    text += "SPEAKER " + file + " 1 " + seconds(segment.startMs) + " " +
            seconds(segment.endMs - segment.startMs) + " <NA> <NA> " +
            withoutBlanks(segment.speakerId) + " <NA> <NA>\n";
  }
  return text;
}

std::optional<std::string> rttmTargetProblem(const fs::path& file) {
  std::error_code error;
  // Filesystem errors are held in `error` and never thrown. A path whose status cannot be read
  // counts as neither a folder nor an existing file, and falls through to the folder checks.
  if (fs::is_directory(file, error)) {
    return "is a folder";
  }
  if (fs::exists(file, error)) {
    // An existing target is judged by its own write permission alone.
    return ::access(file.c_str(), W_OK) == 0 ? std::nullopt
                                             : std::optional<std::string>("not writable");
  }
  const auto folder = folderOf(file);
  if (!fs::is_directory(folder, error)) {
    return "no folder " + folder.string();
  }
  if (::access(folder.c_str(), W_OK) != 0) {
    return "folder " + folder.string() + " not writable";
  }
  return std::nullopt;
}

void writeRttm(const fs::path& file, std::string_view text) {
  std::error_code error;
  const auto status = fs::status(file, error);
  // Pipes, terminals and devices such as /dev/null are opened and written directly, so they are
  // not swapped for a regular file. If the status cannot be read, the path counts as not existing
  // and takes the temporary-file route below.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      fail(file.string());
    }
    // If the write fails, the descriptor is closed before the error is passed on.
    try {
      writeAll(fd, text, file.string());
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return;
  }
  // The temporary file sits in the same folder as the target so the final rename stays on one
  // filesystem. mkstemp replaces the six X characters in place, hence the mutable string.
  std::string temporary = (folderOf(file) / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    fail(temporary);
  }
  bool closed = false;
  try {
    writeAll(fd, text, temporary);
    // mkstemp creates the file with mode 0600, so it is widened to 0644 before it takes the
    // target's place. fsync puts the data on disk before the rename makes it visible.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
      fail(temporary);
    }
    // Set before close so the catch block never closes the descriptor a second time, even when
    // close itself fails.
    closed = true;
    if (::close(fd) != 0) {
      fail(temporary);
    }
  } catch (...) {
    if (!closed) {
      ::close(fd);
    }
    ::unlink(temporary.c_str());
    throw;
  }
  // rename replaces the old file in one step, so a reader sees either the old contents or the
  // whole new text.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // unlink may change errno, so errno is saved and restored so that fail reports the rename's
    // error.
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    fail(file.string());
  }
}

bool saveRttm(const fs::path& file, std::string_view fileId, const std::vector<Segment>& segments,
              LineWriter& err) {
  try {
    writeRttm(file, rttmText(fileId, segments));
    return true;
  } catch (const std::exception& error) {
    // Any std::exception, including the system_error thrown by writeRttm, becomes one line naming
    // the target.
    err.writeLine("[diarizer] cannot write RTTM to " + file.string() + ": " + errorText(error));
    return false;
  }
}

}  // namespace mervane::diarizer
