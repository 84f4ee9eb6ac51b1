/*
 * Drives SpeakerDetector with hand-built trees. Tree appends nodes in pre-order with parent
 * indices and depths, and MeetPage builds tiles shaped like Meet's call page on top of it. The
 * tests cover Meet speakers found through indicators and the hold, the Zoom speaker taken from
 * label texts, the three-level limit for name text below the name class, and the text lines and
 * class changes of diff mode.
 */
#include "SpeakerDetector.h"

#include <gtest/gtest.h>

namespace mervane::screen {
namespace {

using Clock = SpeakerDetector::Clock;
using std::chrono::milliseconds;

class Tree {
 public:
  // A parent must already be in the tree; the returned index is what later nodes pass as their
  // parent, and the node's el key follows it.
  int add(int parent, std::string role, std::vector<std::string> texts = {},
          std::string classes = "") {
    Node node;
    node.el = "el" + std::to_string(nodes.size());
    node.parent = parent;
    // Depth is one more than the parent's, or 0 for a root.
    node.depth = parent < 0 ? 0 : nodes[parent].depth + 1;
    node.role = std::move(role);
    node.texts = std::move(texts);
    node.classes = std::move(classes);
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size()) - 1;
  }
  std::vector<Node> nodes;
};

// A call page: per participant a tile with a name plate (audio indicator and name) and a
// "More options" button. Returns the tree and the indicator index of each participant.
struct MeetPage {
  explicit MeetPage(const std::vector<std::pair<std::string, bool>>& participants) {
    const int document = tree.add(-1, "document web", {"Weekly sync"});
    for (const auto& [name, talking] : participants) {
      const int tile = tree.add(document, "section", {}, "tile");
      const int plate = tree.add(tile, "section", {}, "zWGUib");
      // The indicator's index is kept so that a test can change its classes between polls.
      indicators.push_back(
          tree.add(plate, "image", {"Audio level"}, talking ? "DYfzY" : "DYfzY.gjg47c"));
      // The static text sits one level below this name section, so it becomes the tile's anchor.
      const int label = tree.add(plate, "section", {name}, "XEazBc");
      tree.add(label, "static", {name});
      tree.add(tile, "push button", {"More options for " + name, "⋮"});
    }
  }
  WindowTree window() const { return {meetApp, tree.nodes}; }

  Tree tree;
  std::vector<int> indicators;
};

TEST(SpeakerDetectorTest, ActiveIndicatorMakesItsTileOwnerTheMeetSpeaker) {
  SpeakerDetector detector(meetHoldSeconds, false);
  // Carol comes before Alice on the page, yet the speakers come out sorted by name, because the
  // hold is kept in an ordered map.
  const MeetPage page({{"Carol", true}, {"Alice", true}, {"Bob", false}});
  const auto result = detector.detect({page.window()}, Clock::now());
  EXPECT_EQ((std::vector<std::string>{"Alice", "Carol"}), result.speakersNow.at(meetApp));
  // The silent participant Bob still appears in the roster.
  EXPECT_EQ((std::set<std::string>{"Alice", "Bob", "Carol"}), result.rosterNow.at(meetApp));
  EXPECT_FALSE(result.speakersNow.contains(zoomApp));
}

TEST(SpeakerDetectorTest, MeetSpeakersAreHeldForTheModesHoldTime) {
  struct Case {
    double holdSeconds;
    milliseconds since;
    bool speaking;
  };
  // The hold comparison is strict: 1.9 s is within 2 s but not within 0.8 s, 0.7 s is within 0.8
  // s, and exactly 2 s falls outside 2 s.
  const Case cases[] = {
      {meetHoldSeconds, milliseconds(1900), true},
      {meetHoldSecondsJson, milliseconds(1900), false},
      {meetHoldSecondsJson, milliseconds(700), true},
      {meetHoldSeconds, milliseconds(2000), false},
  };
  const auto start = Clock::now();
  for (const auto& c : cases) {
    SpeakerDetector detector(c.holdSeconds, false);
    // The first poll marks Alice active at start; the second shows her silent, so only the hold
    // can keep her as a speaker.
    detector.detect({MeetPage({{"Alice", true}}).window()}, start);
    const auto later = detector.detect({MeetPage({{"Alice", false}}).window()}, start + c.since);
    EXPECT_EQ(c.speaking, later.speakersNow.contains(meetApp))
        << c.holdSeconds << " s hold, " << c.since.count() << " ms";
    if (c.speaking) {
      EXPECT_EQ(std::vector<std::string>{"Alice"}, later.speakersNow.at(meetApp));
    }
  }
}

TEST(SpeakerDetectorTest, ZoomSpeakerIsTheLastNameInTreeOrder) {
  SpeakerDetector detector(meetHoldSeconds, false);
  Tree tree;
  const int root = tree.add(-1, "frame", {"Zoom Meeting"});
  tree.add(root, "label", {"Alice Smith, is speaking"});
  tree.add(root, "label", {"Bob (Host), computer audio muted", "Active speaker: Bob"});
  tree.add(root, "label", {"Video of Carol"});
  tree.add(root, "push button", {"More options for Dan"});  // a Meet label, not Zoom's
  const auto result = detector.detect({{zoomApp, tree.nodes}}, Clock::now());
  // Only Bob is expected: the speaker comes from the later of the two labels in tree order.
  EXPECT_EQ(std::vector<std::string>{"Bob"}, result.speakersNow.at(zoomApp));
  EXPECT_EQ((std::set<std::string>{"Bob", "Carol"}), result.rosterNow.at(zoomApp));

  Tree quiet;
  quiet.add(-1, "frame", {"Zoom Meeting"});
  // A frame with no speaker text leaves speakersNow empty even though the previous poll found Bob,
  // because Zoom speakers are not held across polls.
  EXPECT_TRUE(detector.detect({{zoomApp, quiet.nodes}}, Clock::now()).speakersNow.empty());
}

TEST(SpeakerDetectorTest, StaticTextNamesATileUpToThreeLevelsBelowTheNameClass) {
  for (const int levels : {1, 2, 3, 4}) {
    SpeakerDetector detector(meetHoldSeconds, false);
    Tree tree;
    const int tile = tree.add(-1, "section");
    // The active indicator sits beside the name section, so Erin is a speaker exactly when her
    // text counts as an anchor.
    tree.add(tile, "image", {}, "DYfzY");
    int parent = tree.add(tile, "section", {}, "XEazBc");
    for (int level = 1; level < levels; ++level) {
      parent = tree.add(parent, "section");
    }
    tree.add(parent, "static", {"Erin"});
    const auto result = detector.detect({{meetApp, tree.nodes}}, Clock::now());
    // levels is the nesting from the name class down to the static text; a nesting of 4 is more
    // than nameClassLevels.
    EXPECT_EQ(levels <= 3, result.speakersNow.contains(meetApp)) << levels << " levels";
    EXPECT_EQ(levels <= 3, result.rosterNow.contains(meetApp)) << levels << " levels";
  }
}

TEST(SpeakerDetectorTest, DiffModeReportsTextLinesAndTileClassChanges) {
  SpeakerDetector detector(meetHoldSeconds, true);
  MeetPage page({{"Alice", false}, {"Bob", false}});
  const auto start = Clock::now();
  // The first poll has no baseline, so no class changes can be reported yet.
  const auto first = detector.detect({page.window()}, start);
  EXPECT_TRUE(first.classChanges.empty());
  EXPECT_TRUE(first.lines.at(meetApp).contains("push button More options for Alice | ⋮"));
  EXPECT_TRUE(first.lines.at(meetApp).contains("document web Weekly sync"));
  EXPECT_FALSE(first.lines.at(meetApp).contains("section"));  // nodes without texts

  // Bob's indicator loses the silent class between polls, while the document's change lies outside
  // every tile and is dropped.
  page.tree.nodes[page.indicators[1]].classes = "DYfzY";
  page.tree.nodes[0].classes = "changed";  // outside every tile: not reported
  const auto second = detector.detect({page.window()}, start + milliseconds(500));
  EXPECT_EQ(std::vector<std::string>{"~ Bob image: .DYfzY.gjg47c → .DYfzY"}, second.classChanges);
  // The third poll sees the same classes as the second, so there is nothing to report.
  EXPECT_TRUE(detector.detect({page.window()}, start + milliseconds(1000)).classChanges.empty());
}

}  // namespace
}  // namespace mervane::screen
