#include "Reports.h"

#include <gtest/gtest.h>

#include <regex>

namespace mervane::screen {
namespace {

TEST(ReportsTest, TagFieldIsAlwaysFiveCharactersWide) {
  EXPECT_EQ("[10:11:12.013] probe found", logLine("10:11:12.013", "probe", "found"));
  EXPECT_EQ("[t] ctx   x", logLine("t", "ctx", "x"));
  EXPECT_EQ("[t] zoom  x", logLine("t", "zoom", "x"));
  EXPECT_EQ("[t] meet  x", logLine("t", "meet", "x"));
  EXPECT_EQ("[t] toolo x", logLine("t", "toolong", "x"));
}

TEST(ReportsTest, MessagesReadExactly) {
  EXPECT_EQ("watching Zoom + Google Meet (poll 0.5s), diff on, context on — Ctrl-C to stop",
            startMessage(true, true));
  EXPECT_EQ("found meet window \"a \\\"b\\\"\"", foundMessage("meet", "a \\\"b\\\""));
  EXPECT_EQ("🎙  speaker: Alice + Bob", speakerMessage({"Alice", "Bob"}));
  EXPECT_EQ("🎙  speaker: —", speakerMessage({}));
  EXPECT_EQ("👥 participants (2): Alice, Bob", participantsMessage({"Alice", "Bob"}));
  EXPECT_EQ("{\"type\":\"speakers\",\"names\":[\"A \\\"B\\\"\",\"C\\/D\"]}",
            speakersJson({"A \"B\"", "C/D"}));
  EXPECT_EQ("{\"type\":\"error\",\"error\":\"accessibility-not-trusted\"}", notTrustedJson());
  EXPECT_TRUE(std::regex_match(clockText(std::chrono::system_clock::now()),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(ReportsTest, DumpLinesIndentByDepthUpToForty) {
  Node node;
  node.depth = 2;
  node.role = "push button";
  node.texts = {"More options for Alice", "⋮"};
  node.classes = "a.b";
  EXPECT_EQ("    push button \"More options for Alice\" \"⋮\" .a.b", dumpLine(node));
  node.depth = 55;
  node.texts.clear();
  // The role, one space, the quoted texts (none here), then the classes.
  EXPECT_EQ(std::string(80, ' ') + "push button  .a.b", dumpLine(node));
  node.classes.clear();
  node.texts = {"OK"};
  EXPECT_EQ(std::string(80, ' ') + "push button \"OK\"", dumpLine(node));
  node.texts.clear();
  EXPECT_EQ(std::nullopt, dumpLine(node));
  EXPECT_EQ("=== meet: Sync ===", dumpHeader("meet", "Sync"));
}

}  // namespace
}  // namespace mervane::screen
