#include "TileRoots.h"

namespace mervane::screen {

namespace {

bool validIndex(int node, const std::vector<int>& parents) {
  return node >= 0 && static_cast<std::size_t>(node) < parents.size();
}

}  // namespace

std::map<int, std::string> tileRoots(const std::vector<int>& parents,
                                     const std::map<int, std::string>& anchors) {
  std::vector<int> count(parents.size(), 0);
  for (const auto& [anchor, name] : anchors) {
    // A parent index always precedes its child in a walk, so the climb ends.
    for (int node = anchor; validIndex(node, parents);
         node = parents[node] < node ? parents[node] : -1) {
      ++count[node];
    }
  }
  const bool single = anchors.size() == 1;
  std::map<int, std::string> roots;
  for (const auto& [anchor, name] : anchors) {
    if (!validIndex(anchor, parents)) {
      continue;
    }
    int node = anchor;
    for (int steps = 0; !(single && steps >= maxSingleAnchorClimb); ++steps) {
      const int parent = parents[node];
      if (!validIndex(parent, parents) || parent >= node || count[parent] != 1) {
        break;
      }
      node = parent;
    }
    roots[node] = name;
  }
  return roots;
}

std::optional<std::string> owner(int node, const std::vector<int>& parents,
                                 const std::map<int, std::string>& tiles) {
  while (validIndex(node, parents)) {
    if (const auto tile = tiles.find(node); tile != tiles.end()) {
      return tile->second;
    }
    node = parents[node] < node ? parents[node] : -1;
  }
  return std::nullopt;
}

}  // namespace mervane::screen
