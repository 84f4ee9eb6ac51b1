/*
 * Runs withOptionsInRange with a LineWriter over a pipe. Each case then compares the parsed value
 * of one option and the exact text written to the pipe. A final case checks that the offline and
 * streaming configs are built from the clamped values, not the originals.
 */
#include "OptionRanges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Common/LineWriter.h"
#include "InputMode.h"
#include "StreamingTimelineConfig.h"

namespace mervane::diarizer {
namespace {

// The bounded command line and what was written to standard error.
std::pair<CommandLine, std::string> bounded(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  int fds[2];
  EXPECT_EQ(0, ::pipe(fds));
  LineWriter err(fds[1]);
  // Nothing drains the pipe until withOptionsInRange returns, so all of its notes must fit in the
  // pipe buffer.
  auto commandLine = withOptionsInRange(CommandLine(arguments), err);
  ::close(fds[1]);
  std::string written;
  char buffer[4096];
  // Stops when read returns 0 at end of file, or a negative value on error.
  for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return {std::move(commandLine), written};
}

TEST(OptionRangesTest, ValuesOutsideTheirRangeTakeTheNearestBoundAndSaySo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string option;
    std::optional<double> used;
    std::string line;  // empty: nothing written
  };
  // Extreme text such as "1e-300" or "1e30" is clamped like any other value. The note quotes the
  // text as it was given, and shows the used value in short decimal form. A value equal to a
  // bound, such as 0.05 or 5, is in range and produces no note.
  const Case cases[] = {
      {{"--seg-step", "1e-300"},
       "--seg-step",
       0.05,
       "[diarizer] --seg-step 1e-300 is outside 0.05 to 1; using 0.05\n"},
      {{"--seg-step", "0.00001"},
       "--seg-step",
       0.05,
       "[diarizer] --seg-step 0.00001 is outside 0.05 to 1; using 0.05\n"},
      {{"--seg-step", "2"},
       "--seg-step",
       1,
       "[diarizer] --seg-step 2 is outside 0.05 to 1; using 1\n"},
      {{"--pad-offset", "1e30"},
       "--pad-offset",
       5,
       "[diarizer] --pad-offset 1e30 is outside 0 to 5; using 5\n"},
      {{"--pad-onset", "-1"},
       "--pad-onset",
       0,
       "[diarizer] --pad-onset -1 is outside 0 to 5; using 0\n"},
      {{"--onset", "1.5"}, "--onset", 1, "[diarizer] --onset 1.5 is outside 0 to 1; using 1\n"},
      {{"--min-off", "1e9"},
       "--min-off",
       60,
       "[diarizer] --min-off 1e9 is outside 0 to 60; using 60\n"},
      // In range, unparsable or absent: untouched, and nothing said.
      {{"--seg-step", "0.05"}, "--seg-step", 0.05, ""},
      {{"--pad-offset", "5"}, "--pad-offset", 5, ""},
      {{"--pad-offset", "abc"}, "--pad-offset", std::nullopt, ""},
      {{}, "--seg-step", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto [commandLine, written] = bounded(c.arguments);
    // doubleValue gives nullopt for an unparsable or absent option, which matches the nullopt
    // cases.
    EXPECT_EQ(c.used, commandLine.doubleValue(c.option)) << c.line;
    EXPECT_EQ(c.line, written);
  }
}

TEST(OptionRangesTest, TheEnginesSeeTheBoundedValues) {
  const auto [commandLine, written] =
      bounded({"--seg-step", "1e-300", "--pad-offset", "1e30", "--input", "a.wav"});
  // The clamped "1e-300" reaches the offline segmentation as its lowest allowed step ratio.
  EXPECT_EQ(0.05, offlineConfig(commandLine).segmentation.stepRatio);
  // 5 s of 10 ms frames.
  EXPECT_EQ(500, streamingTimelineConfig(commandLine, 8, 0.01f).offsetPadFrames);
  // Options with no range pass through unchanged.
  EXPECT_EQ("a.wav", commandLine.value("--input"));
}

}  // namespace
}  // namespace mervane::diarizer
