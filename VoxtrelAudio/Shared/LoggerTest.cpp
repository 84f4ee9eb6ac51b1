/*
 * Checks the standard-error line for every level at a fixed time. Also checks that only warning
 * and above reach standard error, in the order they were logged.
 */
#include "VoxtrelAudio/Shared/Logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace voxtrel {
namespace {

TEST(LoggerTest, StandardErrorLineCarriesClockLevelTagAndCategory) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is set to UTC and tzset is called first, so formatLogLine's local clock shows the UTC time
  // and the expected strings hold on any machine.
  const auto time = std::chrono::system_clock::from_time_t(1700000000);  // 22:13:20 UTC
  struct Case {
    LogLevel level;
    std::string expected;
  };
  const Case cases[] = {
      {LogLevel::debug, "[22:13:20] [DEBUG] [VoxtrelAudio.HFTreeLister] listed 3 files"},
      {LogLevel::info, "[22:13:20] [INFO] [VoxtrelAudio.HFTreeLister] listed 3 files"},
      {LogLevel::notice, "[22:13:20] [NOTICE] [VoxtrelAudio.HFTreeLister] listed 3 files"},
      {LogLevel::warning, "[22:13:20] [WARN] [VoxtrelAudio.HFTreeLister] listed 3 files"},
      {LogLevel::error, "[22:13:20] [ERROR] [VoxtrelAudio.HFTreeLister] listed 3 files"},
      {LogLevel::fault, "[22:13:20] [FAULT] [VoxtrelAudio.HFTreeLister] listed 3 files"},
  };
  // Each level gives the same line except for its tag. Warning's tag is "WARN", not "WARNING".
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, formatLogLine(c.level, "HFTreeLister", "listed 3 files", time));
  }
}

TEST(LoggerTest, OnlyWarningAndAboveReachStandardError) {
  const Logger logger("SortformerDiarizer");
  // Syslog is opened without echo to standard error, so the captured text holds only the lines
  // Logger itself writes there.
  testing::internal::CaptureStderr();
  logger.debug("quiet");
  logger.info("quiet");
  logger.notice("quiet");
  logger.warning("loud one");
  logger.fault("loud two");
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, captured.find("quiet"));
  // Each search starts at "]" to skip the clock, which varies between runs. The trailing "\n"
  // confirms that writeLine ends the line.
  const auto first = captured.find("] [WARN] [VoxtrelAudio.SortformerDiarizer] loud one\n");
  const auto second = captured.find("] [FAULT] [VoxtrelAudio.SortformerDiarizer] loud two\n");
  EXPECT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, second);
  // The warning must appear before the fault, as they were logged.
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace voxtrel
