#pragma once
// Depth-first, pre-order, iterative walk of an accessibility tree into `Node`s, for any element
// type: `read(element)` gives the element's node (parent and depth are filled in here) and its
// children, or nothing when the element does not answer; its subtree is then lost. Stops after
// `limit` nodes.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "ScreenTree.h"

namespace mervane::screen {

template <typename Element, typename Read>
std::vector<Node> walkTree(Element root, Read read, std::size_t limit = maxNodes) {
  struct Pending {
    Element element;
    int parent;
    int depth;
  };
  std::vector<Node> nodes;
  std::vector<Pending> stack;
  stack.push_back({std::move(root), -1, 0});
  while (!stack.empty() && nodes.size() < limit) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    std::optional<std::pair<Node, std::vector<Element>>> found = read(entry.element);
    if (!found) {
      continue;
    }
    auto& [node, children] = *found;
    node.parent = entry.parent;
    node.depth = entry.depth;
    const int index = static_cast<int>(nodes.size());
    nodes.push_back(std::move(node));
    // Reversed, so that children come off the stack in their natural order.
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      stack.push_back({std::move(*child), index, entry.depth + 1});
    }
  }
  return nodes;
}

}  // namespace mervane::screen
