/*
 * Sends each profiling line to the logger at debug level and also writes it, prefixed and
 * newline-ended, to standard error; a failed write or flush is logged as a warning.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineProfiling.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voxtrel {

void reportProfilingLine(const Logger& logger, const std::string& line) {
  logger.debug(line);
  const std::string text = "[Profiling] " + line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
    logger.warning("Failed to write profiling log: " + std::string(std::strerror(errno)));
  }
}

}  // namespace voxtrel
