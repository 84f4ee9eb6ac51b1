/*
 * Turns each poll's window trees into speakers, rosters and diff output. Every text of every node
 * is first tried against the roster pattern, and then each window goes to a scan for its own
 * application. Zoom's speaker is the last speaker-pattern match in tree order. Meet's speakers are
 * tile owners whose audio indicator was active within holdSeconds_, kept in meetLastChurn_ across
 * polls. In diff mode the classes recorded this poll become the next poll's baseline when detect
 * swaps meetClasses_ into meetPrevClasses_, so detect must be called once per poll, in time order.
 */
#include "SpeakerDetector.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Text.h"
#include "TileRoots.h"

namespace mervane::screen {

namespace {

// A participant's name is a static text at most this many levels below the name class.
constexpr int nameClassLevels = 3;
// Roles of static text: macOS, then AT-SPI.
constexpr std::array<std::string_view, 2> staticTextRoles = {"AXStaticText", "static"};

// Example: {"More options for Alice", "⋮"} becomes "More options for Alice | ⋮"; an empty list
// gives "".
std::string joinTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) {
      joined += " | ";
    }
    joined += text;
  }
  return joined;
}

// The role must equal one of the two names exactly.
bool isStaticText(const Node& node) {
  return std::ranges::find(staticTextRoles, node.role) != staticTextRoles.end();
}

// One of the `nameClassLevels` nearest ancestors carries the name class. Inline elements such
// as a span have no node of their own, so the class sits on the nearest element that has one.
bool belowNameClass(const std::vector<Node>& nodes, int index) {
  // Checks at most nameClassLevels ancestors, starting with the direct parent. Example: static
  // text under section under section with XEazBc checks section, section, then XEazBc and matches
  // at the third; with one more section in between, it stops before reaching the class.
  for (int level = 0; level < nameClassLevels; ++level) {
    const int parent = nodes[index].parent;
    // In pre-order a parent always comes before its child, so a root or an out-of-order index ends
    // the climb and a malformed tree cannot loop.
    if (parent < 0 || parent >= index) {
      return false;
    }
    if (hasClass(nodes[parent].classes, meetNameClass)) {
      return true;
    }
    index = parent;
  }
  return false;
}

}  // namespace

SpeakerDetector::SpeakerDetector(double holdSeconds, bool diffMode)
    : holdSeconds_(holdSeconds), diffMode_(diffMode) {}

PollDetection SpeakerDetector::detect(const std::vector<WindowTree>& windows,
                                      Clock::time_point now) {
  PollDetection result;
  // Cleared here, filled by scanMeet for every Meet window of this poll, and moved into
  // meetPrevClasses_ at the end.
  meetClasses_.clear();
  for (const auto& window : windows) {
    for (const auto& node : window.nodes) {
      for (const auto& text : node.texts) {
        // A capture joins its application's roster set, so the same name found in several nodes or
        // windows appears once.
        if (auto name = firstCapture(text, patterns_.roster)) {
          result.rosterNow[window.app].insert(std::move(*name));
        }
      }
      if (diffMode_ && !node.texts.empty()) {
        // lines is a set, so identical role-and-text lines from different nodes appear only once.
        result.lines[window.app].insert(node.role + " " + joinTexts(node.texts));
      }
    }
    if (window.app == zoomApp) {
      scanZoom(window, result);
    } else if (window.app == meetApp) {
      scanMeet(window, now, result);
    }
  }
  // meetClasses_ is reassigned after the move, so the next poll starts from an empty map rather
  // than a moved-from one.
  meetPrevClasses_ = std::move(meetClasses_);
  meetClasses_ = {};
  return result;
}

void SpeakerDetector::scanZoom(const WindowTree& window, PollDetection& result) const {
  for (const auto& node : window.nodes) {
    for (const auto& text : node.texts) {
      if (auto name = firstCapture(text, patterns_.speaker)) {
        // Each match replaces the previous one, so at most one Zoom speaker is reported, taken
        // from the last match in tree order.
        result.speakersNow[zoomApp] = {std::move(*name)};
      }
    }
  }
}

void SpeakerDetector::scanMeet(const WindowTree& window, Clock::time_point now,
                               PollDetection& result) {
  const auto& nodes = window.nodes;
  const auto anchors = meetAnchors(nodes);
  for (const auto& [index, name] : anchors) {
    result.rosterNow[meetApp].insert(name);
  }
  std::vector<int> parents;
  parents.reserve(nodes.size());
  for (const auto& node : nodes) {
    parents.push_back(node.parent);
  }
  // tileRoots gets only the parent indices and the anchors; owner later gives the name of the tile
  // that contains a node, or nothing when the node lies in no tile.
  const auto tiles = tileRoots(parents, anchors);
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    const auto& node = nodes[i];
    // An indicator counts as sound unless it also carries the silent class; the time is stored
    // under the owner's name and outlives the poll, which is what the hold reads.
    if (hasClass(node.classes, meetAudioClass) && !hasClass(node.classes, meetSilentClass)) {
      if (const auto name = owner(i, parents, tiles)) {
        meetLastChurn_[*name] = now;
      }
    }
    if (!diffMode_) {
      continue;
    }
    // Classes are recorded for every node, even nodes outside any tile, so the baseline stays
    // complete.
    meetClasses_[node.el] = node.classes;
    const auto previous = meetPrevClasses_.find(node.el);
    // An element with no baseline, because it was absent in the previous poll, or with unchanged
    // classes reports nothing.
    if (previous == meetPrevClasses_.end() || previous->second == node.classes) {
      continue;
    }
    if (const auto name = owner(i, parents, tiles)) {
      result.classChanges.push_back("~ " + *name + " " + node.role + ": ." + previous->second +
                                    " → ." + node.classes);
    }
  }
  // The entry appears only when someone is inside the hold, and that can include names whose
  // indicators were last active in earlier polls.
  if (auto speakers = heardSince(now); !speakers.empty()) {
    result.speakersNow[meetApp] = std::move(speakers);
  }
}

// A node can be set twice: a static text under the name class is checked last and overrides a
// pattern match on the same node, and among several pattern matches in one node's texts the last
// one wins.
std::map<int, std::string> SpeakerDetector::meetAnchors(const std::vector<Node>& nodes) const {
  std::map<int, std::string> anchors;
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    const auto& node = nodes[i];
    for (const auto& text : node.texts) {
      if (auto name = firstCapture(text, patterns_.meetAnchor)) {
        anchors[i] = std::move(*name);
      }
    }
    if (isStaticText(node) && !node.texts.empty() && belowNameClass(nodes, i)) {
      anchors[i] = node.texts.front();
    }
  }
  return anchors;
}

// A name counts while strictly less than holdSeconds_ has passed since it was last heard. Example:
// with a 2 s hold, 1.9 s later still counts and exactly 2 s does not.
std::vector<std::string> SpeakerDetector::heardSince(Clock::time_point now) const {
  const auto hold = std::chrono::duration<double>(holdSeconds_);
  std::vector<std::string> names;  // the map keeps them sorted ascending
  for (const auto& [name, heard] : meetLastChurn_) {
    if (now - heard < hold) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace mervane::screen
