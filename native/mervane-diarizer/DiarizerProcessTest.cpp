// Runs the real MervaneDiarizer binary and checks its records, standard error and exit status.

#include <gtest/gtest.h>

#include "Common/Testing/ChildProcess.h"
#include "Common/Testing/ScratchFolder.h"
#include "Common/Utf8Text.h"

namespace {

using mervane::testing::runProcess;

// Prepends the binary path given by MERVANE_DIARIZER_PATH, so the vector is a full argument list.
std::vector<std::string> diarizer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), MERVANE_DIARIZER_PATH);
  return arguments;
}

bool validUtf8(const std::string& text) {
  // Walks the text sequence by sequence. A length of 0 marks an invalid sequence and fails the
  // check; any other length moves the index forward, so the loop ends.
  for (std::size_t i = 0; i < text.size();) {
    const auto length = mervane::utf8SequenceLength(text, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

TEST(DiarizerProcessTest, NoArgumentsWritesTheMissingModeRecord) {
  // With no mode option the run still writes one failure record with empty segments and exits with
  // status 1.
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
  // The JSON writer escapes each slash of the path as \/.
  EXPECT_EQ(
      "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,"
      "\"error\":\"input file not found: \\/no\\/such.wav\"}\n",
      result.out);
}

// Every mode writes exactly one line to standard output. --warm-up outranks --input. A bare
// --embed has no value and falls through to the missing-mode record. In "--input --stream",
// --stream is read as the input path but still selects stream mode, whose error record has another
// shape.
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

// /dev/zero never ends, so the size limit refuses it as --spans. The reason goes to standard
// error, while the record keeps its generic text.
TEST(DiarizerProcessTest, AnEndlessJsonArgumentIsRefusedWithItsReason) {
  const auto result =
      runProcess(diarizer({"--identify", "/no/such.wav", "--spans", "/dev/zero", "--refs", "/no"}));
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ(
      "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,"
      "\"error\":\"--identify needs readable --spans and --refs JSON\"}\n",
      result.out);
  EXPECT_EQ("[diarizer] identify: --spans /dev/zero is larger than 8 MiB\n", result.err);
}

// Invalid bytes in a path must come out as the replacement sequence searched for below, on
// standard error and in the record alike.
TEST(DiarizerProcessTest, BytesThatAreNotUtf8NeverLeaveTheProgramRaw) {
  const std::string name = "/no/such\xFF\xFE.json";
  const auto identify =
      runProcess(diarizer({"--identify", "/no/such.wav", "--spans", name, "--refs", name}));
  EXPECT_EQ(1, identify.exitCode);
  EXPECT_TRUE(validUtf8(identify.err)) << identify.err;
  EXPECT_NE(std::string::npos, identify.err.find("such\xEF\xBF\xBD\xEF\xBF\xBD.json"))
      << identify.err;

  const auto input = runProcess(diarizer({"--input", name}));
  EXPECT_EQ(1, input.exitCode);
  EXPECT_TRUE(validUtf8(input.out)) << input.out;
  EXPECT_NE(std::string::npos, input.out.find("such\xEF\xBF\xBD\xEF\xBF\xBD.json")) << input.out;
}

// The cuts file doubles as --input so the input exists. The environment points REGISTRY_URL at a
// local address and XDG_DATA_HOME into the scratch folder. The run fails, but the cuts line is
// written before runInput starts.
TEST(DiarizerProcessTest, AMalformedCutsFileIsNamedOnStandardError) {
  // Nothing is diarized here (no audio, no hub): the line comes before any engine runs.
  const mervane::testing::ScratchFolder folder;
  const auto cuts = folder.write("cuts.json", "[600, 2000.5]").string();
  const auto result = runProcess(diarizer({"--input", cuts, "--cuts", cuts}), {},
                                 {{"REGISTRY_URL", "http://127.0.0.1:1"},
                                  {"XDG_DATA_HOME", (folder.path() / "data").string()}});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_NE(std::string::npos, result.err.find("[diarizer] --cuts ignored (" + cuts +
                                               " is not a JSON array of integers (milliseconds)); "
                                               "no cut points\n"))
      << result.err;
}

}  // namespace
