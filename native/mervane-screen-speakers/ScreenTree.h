#pragma once
// The values the detection works on: meeting windows and the nodes of their accessibility
// trees, read by a `ScreenReader` and consumed by `SpeakerDetector`. Plain values, no locking.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::screen {

// Application keys that name the sources everywhere.
inline constexpr const char* zoomApp = "zoom";
inline constexpr const char* meetApp = "meet";

// Most nodes read from one window per poll.
inline constexpr std::size_t maxNodes = 8000;

// Identity of an accessibility element that stays the same from one poll to the next.
using ElKey = std::string;

struct Node {
  ElKey el;
  int parent = -1;  // index of the parent in the same walk; -1 for the root
  int depth = 0;
  std::string role = "?";  // the platform's role name ("AXStaticText", "static", "push button")
  std::vector<std::string> texts;  // trimmed, non-empty, without repeats
  std::string classes;             // web-page class names joined with "."; "" when none
};

// A node from what the platform reports about one element: texts in the order description,
// title, text content (trimmed, empty and repeated ones dropped; embedded-object placeholders
// removed from the text content), classes from the HTML class attribute.
Node makeNode(ElKey el, std::string role, std::string_view description, std::string_view title,
              std::string_view textContent, std::string_view classAttribute);

struct MeetingWindow {
  std::string app;    // zoomApp or meetApp
  std::string title;  // "" when the window has none
  // The reader's handle of the window; only the reader that made it looks inside.
  std::shared_ptr<void> window;
};

// Where the trees come from: the desktop's accessibility interface, or a test's fixed trees.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  virtual std::vector<MeetingWindow> meetingWindows() = 0;
  // Depth-first, pre-order, at most `maxNodes` nodes.
  virtual std::vector<Node> walk(const MeetingWindow& window) = 0;
  // Frontmost application and focused element, or "" when there is none.
  virtual std::string activeContext() = 0;
};

}  // namespace mervane::screen
