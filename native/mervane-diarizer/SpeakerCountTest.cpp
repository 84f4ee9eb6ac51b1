/*
 * Checks, row by row, which counts each request admits and refuses, and the exact contradiction
 * message for each impossible request.
 */
#include "SpeakerCount.h"

#include <gtest/gtest.h>

namespace mervane::diarizer {
namespace {

// CommandLine expects the program name first, so it is prepended.
SpeakerCount countFrom(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  return SpeakerCount::from(CommandLine(arguments));
}

TEST(SpeakerCountTest, RequestsAdmitTheCountsWithinThemAndContradictionsAreNamed) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<int> admitted;
    std::vector<int> refused;
    std::optional<std::string> contradiction;
  };
  // Rows with a contradiction list no counts to admit or refuse. An unparsable value such as "two"
  // leaves the option absent, so any positive count is admitted.
  const Case cases[] = {
      {{}, {1, 2, 9}, {}, std::nullopt},
      {{"--num-speakers", "2"}, {2}, {1, 3}, std::nullopt},
      {{"--min-speakers", "2", "--max-speakers", "4"}, {2, 3, 4}, {1, 5}, std::nullopt},
      {{"--min-speakers", "3"}, {3, 8}, {1, 2}, std::nullopt},
      {{"--max-speakers", "3"}, {1, 3}, {4}, std::nullopt},
      // Clustering raises a maximum below 1 to 1.
      {{"--max-speakers", "0"}, {1}, {2}, std::nullopt},
      {{"--num-speakers", "3", "--min-speakers", "2", "--max-speakers", "3"},
       {3},
       {2},
       std::nullopt},
      {{"--num-speakers", "two"}, {1, 5}, {}, std::nullopt},
      {{"--min-speakers", "4", "--max-speakers", "2"},
       {},
       {},
       "--min-speakers 4 is above --max-speakers 2"},
      {{"--num-speakers", "0"}, {}, {}, "--num-speakers 0 is below 1"},
      {{"--min-speakers", "-1"}, {}, {}, "--min-speakers -1 is below 1"},
      {{"--num-speakers", "2", "--min-speakers", "3"},
       {},
       {},
       "--num-speakers 2 is below --min-speakers 3"},
      {{"--num-speakers", "5", "--max-speakers", "4"},
       {},
       {},
       "--num-speakers 5 is above --max-speakers 4"},
  };
  for (const auto& c : cases) {
    // The arguments are attached to every failure inside the loop, so the failing row can be
    // identified.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto count = countFrom(c.arguments);
    EXPECT_EQ(c.contradiction, count.contradiction());
    for (const int speakers : c.admitted) {
      EXPECT_TRUE(count.admits(speakers)) << speakers;
    }
    for (const int speakers : c.refused) {
      EXPECT_FALSE(count.admits(speakers)) << speakers;
    }
  }
}

}  // namespace
}  // namespace mervane::diarizer
