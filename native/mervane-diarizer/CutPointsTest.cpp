// Splitting long segments at the host's cut points, and reading the cut-point file.

#include "CutPoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "Common/LineWriter.h"
#include "Common/Testing/ScratchFolder.h"

namespace mervane::diarizer {
namespace {

// Each case splits one segment and lists the expected pieces as (start, end). The loop also checks
// that speaker and quality carry over. Together the cases pin the 3 s split threshold and the 700
// ms minimum piece on both sides of a cut.
TEST(CutPointsTest, LongSegmentsSplitWherePiecesStayLongEnough) {
  struct Case {
    const char* name;
    Segment segment;
    std::vector<std::int64_t> cuts;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
  };
  // In the too-close case, 1500 is only 500 ms after the boundary at 1000 and is skipped. 1700 is
  // exactly 700 ms after it and is kept.
  const Case cases[] = {
      {"shorter than 3 s stays whole", {"S1", 0, 2999, 0.5}, {1000, 2000}, {{0, 2999}}},
      {"600 leaves too little before, 4500 too little after",
       {"S1", 0, 5000, 0.5},
       {600, 2000, 4500},
       {{0, 2000}, {2000, 5000}}},
      {"cuts at the start and end are ignored",
       {"S1", 1000, 5000, 0.5},
       {1000, 5000},
       {{1000, 5000}}},
      {"cuts outside are ignored", {"S1", 1000, 5000, 0.5}, {0, 6000}, {{1000, 5000}}},
      {"exactly 700 ms pieces",
       {"S1", 0, 3000, 0.5},
       {700, 1400, 2300},
       {{0, 700}, {700, 1400}, {1400, 2300}, {2300, 3000}}},
      {"a cut too close to the previous cut is skipped",
       {"S1", 0, 6000, 0.5},
       {1000, 1500, 1700, 3000},
       {{0, 1000}, {1000, 1700}, {1700, 3000}, {3000, 6000}}},
      {"exactly 3 s is split", {"S1", 0, 3000, 0.5}, {1500}, {{0, 1500}, {1500, 3000}}},
  };
  for (const auto& c : cases) {
    const auto pieces = splitAtCuts({c.segment}, c.cuts);
    ASSERT_EQ(c.pieces.size(), pieces.size()) << c.name;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ((Segment{"S1", c.pieces[i].first, c.pieces[i].second, 0.5}), pieces[i]) << c.name;
    }
  }
}

// Cuts act on each segment on its own, and pieces come out in segment order. 2000 splits the first
// segment. 4500 falls in a 1 s segment too short to split. 7000 splits the third.
TEST(CutPointsTest, PiecesOfAllSegmentsFollowInOrderAndNoCutsChangeNothing) {
  const std::vector<Segment> segments{
      {"S2", 0, 4000, 0.25}, {"S1", 4000, 5000, 1.0}, {"S1", 5000, 9000, 0.75}};
  EXPECT_EQ(segments, splitAtCuts(segments, {}));
  EXPECT_EQ((std::vector<Segment>{{"S2", 0, 2000, 0.25},
                                  {"S2", 2000, 4000, 0.25},
                                  {"S1", 4000, 5000, 1.0},
                                  {"S1", 5000, 7000, 0.75},
                                  {"S1", 7000, 9000, 0.75}}),
            splitAtCuts(segments, {2000, 4500, 7000}));
}

// Any element that is not an integer empties the whole list rather than being dropped alone. That
// includes 1.0, a quoted number and a value beyond int64. Negative cuts are accepted and only
// sorted.
TEST(CutPointsTest, TheCutsFileIsAnArrayOfIntegersOrNothing) {
  const mervane::testing::ScratchFolder folder;
  struct Case {
    const char* content;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"[4500, 600, 2000]", {600, 2000, 4500}},
      {"[]", {}},
      {"[600, 2000.5]", {}},
      {"[1.0]", {}},
      {"[600, \"2000\"]", {}},
      {"{\"cuts\": [600]}", {}},
      {"[18446744073709551615]", {}},
      {"[-5, 10]", {-5, 10}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    const auto path = folder.write("cuts.json", c.content);
    EXPECT_EQ(c.expected, cutPoints(CommandLine({"MervaneDiarizer", "--cuts", path.string()})))
        << c.content;
  }
  // No option, a missing file and an endless file all give no cuts; /dev/zero is refused by size.
  EXPECT_TRUE(cutPoints(CommandLine({"MervaneDiarizer"})).empty());
  EXPECT_TRUE(cutPoints(CommandLine({"MervaneDiarizer", "--cuts", "/no/such.json"})).empty());
  EXPECT_TRUE(cutPoints(CommandLine({"MervaneDiarizer", "--cuts", "/dev/zero"})).empty());
}

// One line per unusable file and nothing when the file is good or absent; the line is captured
// through a pipe.
TEST(CutPointsTest, AnUnusableCutsFileIsReportedOnce) {
  const mervane::testing::ScratchFolder folder;
  const auto fraction = folder.write("fraction.json", "[600, 2000.5]").string();
  const auto good = folder.write("good.json", "[600]").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string line;  // empty: nothing to report
  };
  const Case cases[] = {
      {{"--cuts", fraction},
       "[diarizer] --cuts ignored (" + fraction +
           " is not a JSON array of integers (milliseconds)); no cut points\n"},
      {{"--cuts", "/dev/zero"},
       "[diarizer] --cuts ignored (/dev/zero is larger than 8 MiB); no cut points\n"},
      {{"--cuts", "/no/such.json"},
       "[diarizer] --cuts ignored (cannot read /no/such.json: No such file or directory); no cut "
       "points\n"},
      {{"--cuts", good}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    auto arguments = c.arguments;
    arguments.insert(arguments.begin(), "MervaneDiarizer");
    LineWriter err(fds[1]);
    reportUnusableCuts(CommandLine(arguments), err);
    ::close(fds[1]);
    std::string written(4096, '\0');
    const auto count = ::read(fds[0], written.data(), written.size());
    ::close(fds[0]);
    // A failed read (-1) counts as nothing written.
    EXPECT_EQ(c.line, written.substr(0, static_cast<std::size_t>(std::max<ssize_t>(0, count))));
  }
}

}  // namespace
}  // namespace mervane::diarizer
