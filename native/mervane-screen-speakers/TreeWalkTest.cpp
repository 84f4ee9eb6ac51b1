#include "TreeWalk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mervane::screen {
namespace {

// Element name -> children; an element missing from the map does not answer.
using Tree = std::map<std::string, std::vector<std::string>>;

auto reader(const Tree& tree) {
  return [&tree](const std::vector<std::string>& elements) {
    std::vector<std::optional<std::pair<Node, std::vector<std::string>>>> found(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (const auto entry = tree.find(elements[i]); entry != tree.end()) {
        Node node;
        node.el = elements[i];
        found[i].emplace(node, entry->second);
      }
    }
    return found;
  };
}

TEST(TreeWalkTest, PreOrderWithParentsAndDepths) {
  const Tree tree = {{"root", {"a", "b"}}, {"a", {"a1", "a2"}}, {"a1", {}},
                     {"a2", {}},           {"b", {"b1"}},       {"b1", {}}};
  const auto nodes = walkTree(std::string("root"), reader(tree));
  std::vector<std::string> order;
  std::vector<int> parents;
  std::vector<int> depths;
  for (const auto& node : nodes) {
    order.push_back(node.el);
    parents.push_back(node.parent);
    depths.push_back(node.depth);
  }
  EXPECT_EQ((std::vector<std::string>{"root", "a", "a1", "a2", "b", "b1"}), order);
  EXPECT_EQ((std::vector<int>{-1, 0, 1, 1, 0, 4}), parents);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 2, 1, 2}), depths);
}

TEST(TreeWalkTest, AnElementThatDoesNotAnswerLosesItsSubtree) {
  const Tree tree = {{"root", {"gone", "b"}}, {"b", {}}};
  const auto nodes = walkTree(std::string("root"), reader(tree));
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ("b", nodes[1].el);
  EXPECT_EQ(0, nodes[1].parent);
  EXPECT_TRUE(walkTree(std::string("gone"), reader(tree)).empty());
}

TEST(TreeWalkTest, StopsAtTheNodeLimitInTreeOrder) {
  Tree tree = {{"root", {}}};
  for (int i = 0; i < 9000; ++i) {
    const auto name = "n" + std::to_string(i);
    tree["root"].push_back(name);
    tree[name] = {};
  }
  const auto nodes = walkTree(std::string("root"), reader(tree));
  ASSERT_EQ(maxNodes, nodes.size());
  EXPECT_EQ("n7998", nodes.back().el);
  EXPECT_EQ(3u, walkTree(std::string("root"), reader(tree), 3).size());
}

}  // namespace
}  // namespace mervane::screen
