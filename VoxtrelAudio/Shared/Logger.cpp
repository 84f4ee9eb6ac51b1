/*
 * Sends each message to syslog, opening the syslog connection once per process. Also maps levels
 * to syslog priorities and to tags, and builds the timestamped line that warning-and-above
 * messages write to standard error.
 */
#include "VoxtrelAudio/Shared/Logger.h"

#include <syslog.h>

#include <ctime>
#include <mutex>

#include "Common/LineWriter.h"

namespace voxtrel {

namespace {

constexpr const char* kSubsystem = "com.voxtrelinference";

// Fault maps to LOG_CRIT. The return after the switch covers values outside the enumeration.
int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::warning:
      return LOG_WARNING;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_ERR;
}

void openSyslogOnce() {
  // call_once makes threads that log for the first time at the same moment open syslog exactly
  // once.
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog(kSubsystem, LOG_PID, LOG_USER); });
}

}  // namespace

std::string_view logLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::notice:
      return "NOTICE";
    case LogLevel::warning:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::fault:
      return "FAULT";
  }
  return "ERROR";
}

std::string formatLogLine(LogLevel level, std::string_view category, std::string_view message,
                          std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // "HH:MM:SS" takes 8 characters plus the terminator, well within 16.
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line;
  // The 40 extra bytes cover the brackets, clock, level tag and "VoxtrelAudio." prefix.
  line.reserve(message.size() + category.size() + 40);
  line.append("[").append(clock).append("] [").append(logLevelTag(level));
  line.append("] [VoxtrelAudio.").append(category).append("] ").append(message);
  return line;
}

void Logger::log(LogLevel level, std::string_view message) const {
  // The message goes through "%.*s" with its explicit length, because a string_view need not be
  // null-terminated and must never be read as a format string.
  openSyslogOnce();
  ::syslog(syslogPriority(level), "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()),
           message.data());
  // This comparison relies on the declaration order of LogLevel, where warning, error and fault
  // come last.
  if (level >= LogLevel::warning) {
    mervane::LineWriter::standardError().writeLine(
        formatLogLine(level, category_, message, std::chrono::system_clock::now()));
  }
}

}  // namespace voxtrel
