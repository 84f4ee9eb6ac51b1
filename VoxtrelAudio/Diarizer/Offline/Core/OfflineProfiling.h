#pragma once
// The timing lines of the offline stages: logged at debug level and also written to standard
// error as "[Profiling] " + line, whole, so they show up in a terminal run without the log.

#include <chrono>
#include <string>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

// Logs `line` at debug level and writes it to standard error; a failed write is logged as a
// warning.
void reportProfilingLine(const Logger& logger, const std::string& line);

// Seconds elapsed on the monotonic clock since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace voxtrel
