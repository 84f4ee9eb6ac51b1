// Cost of one poll's detection over full-size trees (the walk's node limit), apart from reading
// them: a Meet call page with many tiles and a Zoom window full of labels.

#include <benchmark/benchmark.h>

#include "SpeakerDetector.h"

namespace mervane::screen {
namespace {

// The element key follows the index, "el0", "el1" and so on, so repeated detect calls over the
// same tree find each element's baseline in diff mode.
Node node(int parent, int depth, std::string role, std::vector<std::string> texts,
          std::string classes, std::size_t index) {
  Node made;
  made.el = "el" + std::to_string(index);
  made.parent = parent;
  made.depth = depth;
  made.role = std::move(role);
  made.texts = std::move(texts);
  made.classes = std::move(classes);
  return made;
}

// Tiles of six nodes each under one document, `maxNodes` nodes in all.
WindowTree meetPage() {
  std::vector<Node> nodes = {node(-1, 0, "document web", {"Call (abc-defg-hij)"}, "", 0)};
  // Stops before a tile would pass maxNodes: one document node plus 1333 tiles of six gives 7999
  // nodes.
  for (int tile = 0; nodes.size() + 6 <= maxNodes; ++tile) {
    const std::string name = "Participant " + std::to_string(tile);
    const int root = static_cast<int>(nodes.size());
    nodes.push_back(node(0, 1, "section", {}, "tile", nodes.size()));
    nodes.push_back(node(root, 2, "section", {}, "zWGUib", nodes.size()));
    nodes.push_back(node(root + 1, 3, "image", {"Audio level"},
                         tile % 7 == 0 ? "DYfzY" : "DYfzY.gjg47c", nodes.size()));
    // The name section carries the name class, and the static text under it makes this tile an
    // anchor.
    nodes.push_back(node(root + 1, 3, "section", {name}, "XEazBc", nodes.size()));
    nodes.push_back(node(root + 3, 4, "static", {name}, "", nodes.size()));
    nodes.push_back(
        node(root, 2, "push button", {"More options for " + name, "⋮"}, "", nodes.size()));
  }
  return {meetApp, std::move(nodes)};
}

WindowTree zoomWindow() {
  std::vector<Node> nodes = {node(-1, 0, "frame", {"Zoom Meeting"}, "", 0)};
  while (nodes.size() < maxNodes) {
    const auto i = nodes.size();
    nodes.push_back(
        node(0, 1, "label",
             {"Person " + std::to_string(i) + ", computer audio muted",
              i % 100 == 0 ? "Person " + std::to_string(i) + " is speaking" : "Gallery"},
             "", i));
  }
  return {zoomApp, std::move(nodes)};
}

void detect(benchmark::State& state, const WindowTree& window, bool diffMode) {
  // One detector serves every iteration, so the hold state and the diff baselines carry over from
  // run to run as in a poll loop.
  SpeakerDetector detector(meetHoldSecondsJson, diffMode);
  const std::vector<WindowTree> windows = {window};
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.detect(windows, SpeakerDetector::Clock::now()));
  }
  // Throughput is reported in tree nodes processed.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(window.nodes.size()));
}

void BM_MeetPage(benchmark::State& state) {
  detect(state, meetPage(), false);
}
void BM_MeetPageDiff(benchmark::State& state) {
  detect(state, meetPage(), true);
}
void BM_ZoomWindow(benchmark::State& state) {
  detect(state, zoomWindow(), false);
}

BENCHMARK(BM_MeetPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeetPageDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomWindow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mervane::screen

BENCHMARK_MAIN();
