#pragma once
// Participant tiles of a walked tree: for each named anchor node, the largest subtree that holds
// it and no other anchor. Pure functions over parent indices (-1 for the root).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mervane::screen {

// With a single anchor in the whole tree the tile root is at most this many levels above it.
inline constexpr int maxSingleAnchorClimb = 6;

// Tile root index -> name. `anchors` maps node index -> participant name.
std::map<int, std::string> tileRoots(const std::vector<int>& parents,
                                     const std::map<int, std::string>& anchors);

// Name of the first tile root met climbing from `node` (itself included), or nothing.
std::optional<std::string> owner(int node, const std::vector<int>& parents,
                                 const std::map<int, std::string>& tiles);

}  // namespace mervane::screen
