#include "TileRoots.h"

#include <gtest/gtest.h>

namespace mervane::screen {
namespace {

TEST(TileRootsTest, LargestSubtreeWithOneAnchorOwnsItsNodes) {
  const std::vector<int> parents = {-1, 0, 0, 1, 1, 2};
  const auto tiles = tileRoots(parents, {{3, "A"}, {5, "B"}});
  EXPECT_EQ((std::map<int, std::string>{{1, "A"}, {2, "B"}}), tiles);
  EXPECT_EQ("A", owner(4, parents, tiles));
  EXPECT_EQ("A", owner(1, parents, tiles));
  EXPECT_EQ("B", owner(5, parents, tiles));
  EXPECT_EQ(std::nullopt, owner(0, parents, tiles));
}

TEST(TileRootsTest, ASingleAnchorClimbsAtMostSixLevels) {
  // A chain 0 <- 1 <- ... <- 10; the anchor is the deepest node.
  std::vector<int> parents = {-1};
  for (int i = 1; i <= 10; ++i) {
    parents.push_back(i - 1);
  }
  EXPECT_EQ((std::map<int, std::string>{{4, "A"}}), tileRoots(parents, {{10, "A"}}));
  // Two anchors climb without that limit, up to the node below their meeting point.
  parents.push_back(0);  // node 11, a second branch under the root
  EXPECT_EQ((std::map<int, std::string>{{1, "A"}, {11, "B"}}),
            tileRoots(parents, {{10, "A"}, {11, "B"}}));
}

TEST(TileRootsTest, NestedAnchorsStopAtEachOther) {
  // 0 <- 1 <- 2: anchors on 1 and 2 share every ancestor of 1.
  const std::vector<int> parents = {-1, 0, 1};
  const auto tiles = tileRoots(parents, {{1, "A"}, {2, "B"}});
  EXPECT_EQ((std::map<int, std::string>{{1, "A"}, {2, "B"}}), tiles);
  EXPECT_EQ(std::nullopt, owner(0, parents, tiles));
}

TEST(TileRootsTest, MalformedParentsEndTheClimb) {
  // A parent index that points forward or out of range is treated as no parent.
  const std::vector<int> parents = {2, 0, 1, 99};
  EXPECT_NO_THROW(tileRoots(parents, {{2, "A"}, {3, "B"}, {7, "C"}}));
  EXPECT_EQ(std::nullopt, owner(3, parents, {}));
}

}  // namespace
}  // namespace mervane::screen
