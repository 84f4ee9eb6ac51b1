/*
 * Checks that RTTM text reads back correctly through the scorer's parser, that unwritable targets
 * are reported before a run, and how writeRttm treats regular files and devices.
 */
#include "RttmFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Common/Testing/ScratchFolder.h"
#include "tools/der-scorer/SpeakerTurns.h"

namespace mervane::diarizer {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RttmFileTest, TurnsBecomeSpeakerLinesThatTheScorerReadsBack) {
  // The third turn has no length and must produce no line. The speaker "S 2" checks that a blank
  // in a name becomes "_".
  const std::vector<Segment> segments = {
      {"S1", 0, 1500, 1.0}, {"S 2", 1250, 4000, 0.5}, {"S1", 5000, 5000, 1.0}};
  // The file id is the stem "weekly sync", with its folder and extension dropped and the blank
  // turned into "_".
  const auto text = rttmText(rttmFileId("/recordings/weekly sync.m4a"), segments);
  EXPECT_EQ(
      "SPEAKER weekly_sync 1 0.000 1.500 <NA> <NA> S1 <NA> <NA>\n"
      "SPEAKER weekly_sync 1 1.250 2.750 <NA> <NA> S_2 <NA> <NA>\n",
      text);
  std::istringstream in(text);
  // Parsing the text with the scorer's reader checks that each column lands where a scorer expects
  // it: onset 1.25 plus duration 2.75 gives an end of 4.0.
  const auto turns = tools::readRttm(in);
  ASSERT_EQ(2u, turns.size());
  EXPECT_EQ("S_2", turns[1].speaker);
  EXPECT_DOUBLE_EQ(1.25, turns[1].start);
  EXPECT_DOUBLE_EQ(4.0, turns[1].end);
}

TEST(RttmFileTest, TargetsThatCannotBeWrittenAreToldBeforeTheRun) {
  testing::ScratchFolder folder;
  fs::create_directory(folder.path() / "locked");
  // With owner read and execute only, the folder can be entered but no file can be created inside
  // it.
  fs::permissions(folder.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool privileged = ::geteuid() == 0;  // root writes anywhere
  EXPECT_EQ(std::nullopt, rttmTargetProblem(folder.path() / "new.rttm"));
  EXPECT_EQ("is a folder", rttmTargetProblem(folder.path()));
  EXPECT_EQ("no folder " + (folder.path() / "missing").string(),
            rttmTargetProblem(folder.path() / "missing" / "out.rttm"));
  if (!privileged) {
    EXPECT_NE(std::nullopt, rttmTargetProblem(folder.path() / "locked" / "out.rttm"));
  }
  // Write permission is restored so the scratch folder can be removed afterwards.
  fs::permissions(folder.path() / "locked", fs::perms::owner_all);
}

TEST(RttmFileTest, AFileIsReplacedWholeAndADeviceIsWrittenInPlace) {
  testing::ScratchFolder folder;
  const auto file = folder.path() / "out.rttm";
  // The old contents are longer than the new text, so a leftover tail would show if the file were
  // overwritten in place instead of replaced.
  std::ofstream(file) << "old turns, longer than the new ones\n";
  writeRttm(file, "SPEAKER m 1 0.000 1.000 <NA> <NA> S1 <NA> <NA>\n");
  EXPECT_EQ("SPEAKER m 1 0.000 1.000 <NA> <NA> S1 <NA> <NA>\n", contentsOf(file));
  // Only out.rttm remains in the folder, which shows the temporary file was renamed and not left
  // behind.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()))
      << "no temporary file is left";

  // A device is written in place, not replaced by a regular file.
  writeRttm("/dev/null", "SPEAKER m 1 0.000 1.000 <NA> <NA> S1 <NA> <NA>\n");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // /dev/full rejects every write for lack of space, so a failed direct write must throw.
  EXPECT_THROW(writeRttm("/dev/full", "SPEAKER m 1 0.000 1.000 <NA> <NA> S1 <NA> <NA>\n"),
               std::system_error);
}

}  // namespace
}  // namespace mervane::diarizer
