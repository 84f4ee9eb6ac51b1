/*
 * Checks the naming fallback, the suffix format and the publisher's printing rules, using a print
 * callback that collects lines. The publisher test runs one sequence whose state carries over
 * between steps. Idle and attributed snapshots print only on change. An unattributed running
 * snapshot returns true ATTRIBUTION_RETRIES times without printing, then prints plain
 * "mic:active". Going idle resets the retry count.
 */
#include "MicActivity.h"

#include <gtest/gtest.h>

#include <vector>

namespace mervane::mic {
namespace {

TEST(MicActivityTest, ApplicationNamesFallBackFromIdToBinaryToPid) {
  EXPECT_EQ("us.zoom.xos", applicationName("us.zoom.xos", "zoom", 42));
  EXPECT_EQ("parecord", applicationName("", "parecord", 42));
  // An empty binary counts as missing, so the pid is used even though a binary is given.
  EXPECT_EQ("pid:42", applicationName(std::nullopt, "", 42));
  EXPECT_EQ("pid:-1", applicationName(std::nullopt, std::nullopt, std::nullopt));
}

TEST(MicActivityTest, SuffixListsSortedUniqueNamesOnBothSides) {
  AudioSnapshot snapshot;
  EXPECT_EQ("", attributionSuffix(snapshot));
  // The duplicate "zoom" collapses in the set, and the set's ordering puts "parecord" first.
  snapshot.inputApplications = {"zoom", "parecord", "zoom"};
  EXPECT_EQ(":in=parecord,zoom|out=", attributionSuffix(snapshot));
  snapshot.outputApplications = {"pid:7", "firefox"};
  EXPECT_EQ(":in=parecord,zoom|out=firefox,pid:7", attributionSuffix(snapshot));
  snapshot.inputApplications.clear();
  EXPECT_EQ(":in=|out=firefox,pid:7", attributionSuffix(snapshot));
}

TEST(MicActivityTest, PublishPrintsChangesOnlyAndRetriesUnattributedActivity) {
  std::vector<std::string> printed;
  MicPublisher publisher([&](const std::string& line) { printed.push_back(line); });

  AudioSnapshot idle;
  AudioSnapshot recording;
  recording.deviceRunning = true;
  recording.inputApplications = {"parecord"};
  recording.audioProcessCount = 1;
  AudioSnapshot unattributed;
  unattributed.deviceRunning = true;
  unattributed.audioProcessCount = 2;

  EXPECT_FALSE(publisher.publish(idle));
  EXPECT_FALSE(publisher.publish(idle));
  EXPECT_FALSE(publisher.publish(recording));
  EXPECT_FALSE(publisher.publish(recording));
  // No snapshot counts as idle and prints, since the last printed line was the active one.
  EXPECT_FALSE(publisher.publish(std::nullopt));
  EXPECT_EQ((std::vector<std::string>{"mic:idle", "mic:active:in=parecord|out=", "mic:idle"}),
            printed);

  printed.clear();
  for (int retry = 0; retry < ATTRIBUTION_RETRIES; ++retry) {
    EXPECT_TRUE(publisher.publish(unattributed)) << retry;
  }
  EXPECT_TRUE(printed.empty());
  EXPECT_FALSE(publisher.publish(unattributed));
  EXPECT_EQ(std::vector<std::string>{"mic:active"}, printed);

  // Retries start again for the next activity, and no process at all means no waiting.
  EXPECT_FALSE(publisher.publish(idle));
  EXPECT_TRUE(publisher.publish(unattributed));
  unattributed.audioProcessCount = 0;
  // One retry was already spent at this point. A process count of 0 prints at once, and
  // "mic:active" is printed because the last line was "mic:idle".
  EXPECT_FALSE(publisher.publish(unattributed));
  EXPECT_EQ((std::vector<std::string>{"mic:active", "mic:idle", "mic:active"}), printed);
}

}  // namespace
}  // namespace mervane::mic
