#include "SpeakerWatcher.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace mervane::screen {
namespace {

using Clock = SpeakerDetector::Clock;

// Windows and trees the test sets before each poll.
class FakeReader : public ScreenReader {
 public:
  void show(std::vector<std::pair<MeetingWindow, std::vector<Node>>> windows) {
    windows_ = std::move(windows);
  }
  std::vector<MeetingWindow> meetingWindows() override {
    std::vector<MeetingWindow> windows;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      auto window = windows_[i].first;
      window.window = std::make_shared<std::size_t>(i);
      windows.push_back(window);
    }
    return windows;
  }
  std::vector<Node> walk(const MeetingWindow& window) override {
    return windows_.at(*static_cast<const std::size_t*>(window.window.get())).second;
  }
  std::string activeContext() override { return context; }

  std::string context;

 private:
  std::vector<std::pair<MeetingWindow, std::vector<Node>>> windows_;
};

// Lines written to an in-memory file, each read once.
class Output {
 public:
  Output() : fd_(::memfd_create("watcher-output", 0)), writer_(fd_) {}
  ~Output() { ::close(fd_); }
  LineWriter& writer() { return writer_; }
  std::vector<std::string> take() {
    std::string text(4096, '\0');
    const auto n = ::pread(fd_, text.data(), text.size(), offset_);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    offset_ += static_cast<off_t>(text.size());
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  int fd_;
  LineWriter writer_;
  off_t offset_ = 0;
};

Node textNode(int parent, std::string role, std::vector<std::string> texts,
              std::string classes = "") {
  Node node;
  node.el = "el-" + role + std::to_string(parent);
  node.parent = parent;
  node.depth = parent + 1;
  node.role = std::move(role);
  node.texts = std::move(texts);
  node.classes = std::move(classes);
  return node;
}

std::pair<MeetingWindow, std::vector<Node>> zoomWindow(std::vector<std::string> labels) {
  std::vector<Node> nodes = {textNode(-1, "frame", {"Zoom Meeting"})};
  for (auto& label : labels) {
    nodes.push_back(textNode(0, "label", {std::move(label)}));
    nodes.back().el = "label-" + nodes.back().texts.front();
  }
  return {MeetingWindow{zoomApp, "Zoom Meeting", nullptr}, nodes};
}

std::pair<MeetingWindow, std::vector<Node>> meetWindow(bool aliceTalking) {
  std::vector<Node> nodes = {
      textNode(-1, "document web", {"Sync"}),
      textNode(0, "section", {}, "tile"),
      textNode(1, "image", {}, aliceTalking ? "DYfzY" : "DYfzY.gjg47c"),
      textNode(1, "push button", {"More options for Alice"}),
  };
  return {MeetingWindow{meetApp, "Sync (abc-defg-hij) - Chromium", nullptr}, nodes};
}

class SpeakerWatcherTest : public ::testing::Test {
 protected:
  SpeakerWatcher watcher(WatchOptions options) {
    return SpeakerWatcher(reader, options, output.writer(),
                          WatchClock{[this] { return now; }, [] { return "12:00:00.000"; }});
  }

  FakeReader reader;
  Output output;
  Clock::time_point now = Clock::now();
};

TEST_F(SpeakerWatcherTest, JsonModePrintsReadyThenSpeakersOnlyWhenTheyChange) {
  auto w = watcher({.jsonMode = true, .diffMode = false, .contextMode = false});
  ASSERT_TRUE(w.start());
  EXPECT_EQ(std::vector<std::string>{"{\"type\":\"ready\"}"}, output.take());
  ASSERT_TRUE(w.poll());
  EXPECT_EQ(std::vector<std::string>{"{\"type\":\"speakers\",\"names\":[]}"}, output.take());
  w.poll();
  EXPECT_TRUE(output.take().empty());

  reader.show({meetWindow(true), zoomWindow({"Bob is talking", "Alice, active speaker"})});
  w.poll();
  EXPECT_EQ(std::vector<std::string>{"{\"type\":\"speakers\",\"names\":[\"Alice\"]}"},
            output.take());
  reader.show({meetWindow(false)});
  now += std::chrono::milliseconds(500);
  w.poll();
  EXPECT_TRUE(output.take().empty());  // still within the 0.8 s hold
  now += std::chrono::milliseconds(500);
  w.poll();
  EXPECT_EQ(std::vector<std::string>{"{\"type\":\"speakers\",\"names\":[]}"}, output.take());
}

TEST_F(SpeakerWatcherTest, HumanModeLogsWindowsAndSpeakerChanges) {
  auto w = watcher({});
  w.start();
  EXPECT_EQ(std::vector<std::string>{"[12:00:00.000] probe watching Zoom + Google Meet (poll "
                                     "0.5s) — Ctrl-C to stop"},
            output.take());
  reader.show({zoomWindow({"Alice is speaking"})});
  w.poll();
  EXPECT_EQ((std::vector<std::string>{"[12:00:00.000] probe found zoom window \"Zoom Meeting\"",
                                      "[12:00:00.000] zoom  🎙  speaker: Alice"}),
            output.take());
  reader.show({zoomWindow({"Bob is speaking"})});
  w.poll();
  EXPECT_EQ(std::vector<std::string>{"[12:00:00.000] zoom  🎙  speaker: Bob"}, output.take());
  w.poll();
  EXPECT_TRUE(output.take().empty());
  reader.show({});
  w.poll();
  EXPECT_EQ((std::vector<std::string>{"[12:00:00.000] probe lost zoom window",
                                      "[12:00:00.000] zoom  🎙  speaker: —"}),
            output.take());
}

TEST_F(SpeakerWatcherTest, ParticipantsOnlyGrow) {
  auto w = watcher({});
  reader.show({zoomWindow({"Video of Carol", "Dan's video"})});
  w.poll();
  EXPECT_EQ("[12:00:00.000] zoom  👥 participants (2): Carol, Dan", output.take().back());
  reader.show({zoomWindow({"Video of Carol"})});
  w.poll();
  EXPECT_TRUE(output.take().empty());
  reader.show({zoomWindow({"Video of Carol", "Erin, muted"})});
  w.poll();
  EXPECT_EQ(std::vector<std::string>{"[12:00:00.000] zoom  👥 participants (3): Carol, Dan, Erin"},
            output.take());
}

TEST_F(SpeakerWatcherTest, DiffLinesOnlyWhileTheSetOfApplicationsStaysTheSame) {
  auto w = watcher({.jsonMode = false, .diffMode = true, .contextMode = false});
  reader.show({zoomWindow({"Gallery"})});
  w.poll();
  output.take();
  reader.show({zoomWindow({"Speaker view"})});
  w.poll();
  EXPECT_EQ((std::vector<std::string>{"[12:00:00.000] zoom  + label Speaker view",
                                      "[12:00:00.000] zoom  - label Gallery"}),
            output.take());
  // A Meet window appears: no "+"/"-" lines for any application in that poll.
  reader.show({zoomWindow({"Gallery"}), meetWindow(false)});
  w.poll();
  const std::regex diffLine(R"(^\[[^\]]*\] .{5} [+-] .*)");
  const auto appeared = output.take();
  EXPECT_FALSE(appeared.empty());
  for (const auto& line : appeared) {
    EXPECT_FALSE(std::regex_match(line, diffLine)) << line;
  }
  reader.show({zoomWindow({"Gallery"}), meetWindow(true)});
  w.poll();
  const auto lines = output.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("[12:00:00.000] meet  ~ Alice image: .DYfzY.gjg47c → .DYfzY", lines.front());
}

TEST_F(SpeakerWatcherTest, ContextIsLoggedWhenItChanges) {
  auto w = watcher({.jsonMode = false, .diffMode = false, .contextMode = true});
  reader.context = "Chromium — Sync — entry \"Address and search bar\"";
  w.poll();
  EXPECT_EQ(
      std::vector<std::string>{
          "[12:00:00.000] ctx   🖥  Chromium — Sync — entry \"Address and search bar\""},
      output.take());
  w.poll();
  reader.context = "";
  w.poll();
  EXPECT_TRUE(output.take().empty());
}

}  // namespace
}  // namespace mervane::screen
