#pragma once
// Depth-first, pre-order, iterative walk of an accessibility tree into `Node`s, for any element
// type. `read(elements)` reads the children of one element together: for each, its node (parent
// and depth are filled in here) and its own children, or nothing when the element does not
// answer (its subtree is then lost). Stops after `limit` nodes.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "ScreenTree.h"

namespace mervane::screen {

template <typename Element, typename ReadMany>
std::vector<Node> walkTree(Element root, ReadMany read, std::size_t limit = maxNodes) {
  struct Pending {
    std::optional<std::pair<Node, std::vector<Element>>> found;
    int parent;
    int depth;
  };
  using Read = std::optional<std::pair<Node, std::vector<Element>>>;
  std::vector<Node> nodes;
  std::vector<Pending> stack;
  stack.push_back({std::move(read(std::vector<Element>{std::move(root)}).front()), -1, 0});
  while (!stack.empty() && nodes.size() < limit) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (!entry.found) {
      continue;
    }
    auto& [node, children] = *entry.found;
    node.parent = entry.parent;
    node.depth = entry.depth;
    const int index = static_cast<int>(nodes.size());
    nodes.push_back(std::move(node));
    if (children.empty()) {
      continue;
    }
    std::vector<Read> kids = read(children);
    // Reversed, so that children come off the stack in their natural order.
    for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
      stack.push_back({std::move(*kid), index, entry.depth + 1});
    }
  }
  return nodes;
}

}  // namespace mervane::screen
