/*
 * Feeds byte chunks to a LineSplitter through `feed`, which collects every complete line each
 * chunk releases. The tests show lines assembled across reads, several lines and empty lines from
 * one read, and the unterminated tail left in `pending()`. They also show a line over the limit
 * being cut and its rest dropped, with the buffer staying bounded while the line streams in.
 */
#include "Common/LineSplitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace mervane {
namespace {

std::vector<std::string> feed(LineSplitter& splitter, std::string_view bytes) {
  splitter.append(bytes);
  std::vector<std::string> lines;
  while (auto line = splitter.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

TEST(LineSplitterTest, LinesComeOutOnceHoweverTheBytesArrive) {
  LineSplitter splitter;
  EXPECT_EQ(std::vector<std::string>{}, feed(splitter, "{\"a\":"));
  EXPECT_EQ("{\"a\":", splitter.pending());
  // The pending "{"a":" completes into one line, two line feeds in a row yield an empty line, and
  // "y" waits for its line feed.
  EXPECT_EQ((std::vector<std::string>{"{\"a\":1}", "", "x"}), feed(splitter, "1}\n\nx\ny"));
  EXPECT_EQ("y", splitter.pending());
  EXPECT_EQ(std::vector<std::string>{"y"}, feed(splitter, "\n"));
  EXPECT_EQ("", splitter.pending());
}

TEST(LineSplitterTest, ALongLineInManySmallReadsComesOutWhole) {
  LineSplitter splitter;
  std::string expected;
  // 20000 reads of four bytes each build an 80000-byte line, which comes out whole and only once
  // its line feed arrives.
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i % 10) + "abc";
    expected += piece;
    EXPECT_TRUE(feed(splitter, piece).empty());
  }
  EXPECT_EQ(std::vector<std::string>{expected}, feed(splitter, "\nnext"));
  EXPECT_EQ("next", splitter.pending());
}

TEST(LineSplitterTest, ALineOverTheLimitComesOutCutAndTheRestIsDropped) {
  // A limit of 8 cuts at 9 bytes. "12345678" fits and comes out whole, while "1234567890abc" comes
  // out as its first 9 bytes and the rest is discarded.
  LineSplitter splitter(8);
  EXPECT_EQ((std::vector<std::string>{"12345678", "123456789"}),
            feed(splitter, "12345678\n1234567890abc\n"));
  // A long line over many reads holds no more than the limit and what one read adds.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(feed(splitter, std::string(1000, 'x')).empty());
    ASSERT_LE(splitter.pending().size(), 9u);
  }
  // The long line's 9 kept "x" end at the line feed after "yy", which is dropped with the rest.
  // The 13 trailing "x" are cut back to 9 while they wait.
  EXPECT_EQ((std::vector<std::string>{"xxxxxxxxx", "ok"}), feed(splitter, "yy\nok\nxxxxxxxxxxxxx"));
  EXPECT_EQ("xxxxxxxxx", splitter.pending());
}

}  // namespace
}  // namespace mervane
