// Runs the real MervaneDiarizer binary and checks its records, standard error and exit status.

#include <gtest/gtest.h>

#include "Common/Testing/ChildProcess.h"

namespace {

using mervane::testing::runProcess;

std::vector<std::string> diarizer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), MERVANE_DIARIZER_PATH);
  return arguments;
}

TEST(DiarizerProcessTest, NoArgumentsWritesTheMissingModeRecord) {
  const auto result = runProcess(diarizer({}));
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ(
      "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,"
      "\"error\":\"missing --input <audio-file>, --stream, or --warm-up\"}\n",
      result.out);
}

TEST(DiarizerProcessTest, MissingInputFileNamesTheEscapedPath) {
  const auto result = runProcess(diarizer({"--input", "/no/such.wav"}));
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ(
      "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,"
      "\"error\":\"input file not found: \\/no\\/such.wav\"}\n",
      result.out);
}

TEST(DiarizerProcessTest, EveryModeEndsWithExactlyOneRecordAndItsStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string prefix;
  };
  const Case cases[] = {
      {{"--warm-up", "--input", "/no/such.wav"}, "{\"ok\":false,"},
      {{"--embed"},
       "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,\"error\":\"missing"},
      {{"--identify", "/no/such.wav"},
       "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,"
       "\"error\":\"--identify needs readable --spans and --refs JSON\"}"},
      {{"--input", "--stream"}, "{\"type\":\"error\",\"error\":\"model load failed: "},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(diarizer(c.arguments));
    EXPECT_EQ(1, result.exitCode) << c.arguments[0];
    EXPECT_EQ(c.prefix, result.out.substr(0, c.prefix.size())) << result.out;
    EXPECT_EQ(1, std::count(result.out.begin(), result.out.end(), '\n')) << result.out;
  }
}

}  // namespace
