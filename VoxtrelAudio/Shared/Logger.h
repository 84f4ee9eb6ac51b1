#pragma once
// Per-component logger of the engine library. Every message goes to syslog under the ident
// "com.voxtrelinference" with the category in the message; warning and above also go to standard
// error as one line: "[HH:mm:ss] [WARN] [VoxtrelAudio.<category>] <message>".
// Thread-safe: a logger holds only its category, and lines are written whole.

#include <chrono>
#include <string>
#include <string_view>

namespace voxtrel {

enum class LogLevel { debug, info, notice, warning, error, fault };

// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view logLevelTag(LogLevel level);

// The standard-error line for a message logged at `time` (local time), without the line feed.
std::string formatLogLine(LogLevel level, std::string_view category, std::string_view message,
                          std::chrono::system_clock::time_point time);

class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}

  const std::string& category() const { return category_; }

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

 private:
  std::string category_;
};

}  // namespace voxtrel
