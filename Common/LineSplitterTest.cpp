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
  EXPECT_EQ((std::vector<std::string>{"{\"a\":1}", "", "x"}), feed(splitter, "1}\n\nx\ny"));
  EXPECT_EQ("y", splitter.pending());
  EXPECT_EQ(std::vector<std::string>{"y"}, feed(splitter, "\n"));
  EXPECT_EQ("", splitter.pending());
}

}  // namespace
}  // namespace mervane
