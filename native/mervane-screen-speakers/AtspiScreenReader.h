#pragma once
// Reads the meeting windows of the desktop through AT-SPI 2: the top-level windows of the Zoom
// client and of web browsers (those whose title names a Meet call), their trees with name,
// description, text, role and the web page's class list, and the focused element. Every request
// to an application gives up after 1 s, so a hung application only shortens what is seen.
// Not thread-safe: one poll loop owns it. Call only when `accessibilityState()` is enabled.

#include <memory>

#include "Patterns.h"
#include "ScreenTree.h"

namespace mervane::screen {

class AtspiBus;

class AtspiScreenReader : public ScreenReader {
 public:
  explicit AtspiScreenReader(const Patterns& patterns);
  ~AtspiScreenReader() override;
  AtspiScreenReader(const AtspiScreenReader&) = delete;
  AtspiScreenReader& operator=(const AtspiScreenReader&) = delete;

  std::vector<MeetingWindow> meetingWindows() override;
  std::vector<Node> walk(const MeetingWindow& window) override;
  std::string activeContext() override;

 private:
  // Connects, or connects again after the bus went away; false when it cannot be reached.
  bool connected();

  const Patterns& patterns_;
  std::unique_ptr<AtspiBus> bus_;
};

}  // namespace mervane::screen
