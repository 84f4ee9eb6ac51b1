#pragma once
// Test support: reads pixels of an X server's root window, as a screenshot would show them.

#include <optional>
#include <string>

#include "testing/PngImage.h"

typedef struct _XDisplay Display;

namespace mervane::toast::testing {

class X11Screen {
 public:
  explicit X11Screen(const std::string& display);
  ~X11Screen();
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  bool isOpen() const { return display_ != nullptr; }
  // Colour on screen at (x, y) from the top-left; black outside the screen.
  Pixel at(int x, int y) const;

  struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Frame&) const = default;
  };
  // Where the visible top-level window of that title is, if one is.
  std::optional<Frame> visibleWindow(const std::string& title) const;
  // Maps a plain white window over that area, on top of the others; it lives as long as this.
  void cover(Frame area);

 private:
  Display* display_;
  unsigned long cover_ = 0;
};

}  // namespace mervane::toast::testing
