/*
 * Opens its own connection to an X server and reads it as a screenshot would: single root-window
 * pixels, and the frames of viewable top-level windows found by title. It can also map a white
 * cover window that stays until the object is destroyed. Every method uses the connection opened
 * by the constructor without checking it again, so callers test isOpen first.
 */
#include "testing/X11Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mervane::toast::testing {

// XOpenDisplay gives null when the server cannot be reached; the null is kept and reported by
// isOpen.
X11Screen::X11Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

// The cover window is destroyed while its connection is still open; a cover_ of 0 means cover was
// never called.
X11Screen::~X11Screen() {
  if (cover_ != 0) {
    XDestroyWindow(display_, cover_);
  }
  if (display_ != nullptr) {
    XCloseDisplay(display_);
  }
}

Pixel X11Screen::at(int x, int y) const {
  const Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, root, &attributes);
  // Bounds come from the root window's current size, so a point off screen gives opaque black
  // without asking the server for an image outside the window.
  if (x < 0 || y < 0 || x >= attributes.width || y >= attributes.height) {
    return {0, 0, 0, 255};
  }
  XImage* image = XGetImage(display_, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return {};
  }
  // A value of 0x336699 splits into red 51, green 102 and blue 153.
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // A 24-bit TrueColor screen: red, green and blue bytes from high to low.
  return {static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
          static_cast<int>(value & 0xff), 255};
}

void X11Screen::cover(Frame area) {
  const int screen = DefaultScreen(display_);
  // Border width 0 and a white background, so the whole area shows white.
  cover_ = XCreateSimpleWindow(
      display_, DefaultRootWindow(display_), area.x, area.y, static_cast<unsigned>(area.width),
      static_cast<unsigned>(area.height), 0, 0, WhitePixel(display_, screen));
  // XMapRaised puts the window at the top of the stacking order; XSync then waits until the server
  // has handled the requests, so a following read sees the cover.
  XMapRaised(display_, cover_);
  XSync(display_, False);
}

std::optional<X11Screen::Frame> X11Screen::visibleWindow(const std::string& title) const {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Frame> found;
  // Only direct children of the root are examined, so only top-level windows can match; the loop
  // stops at the first viewable one whose name equals the title exactly.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display_, children[i], &name) != 0 && name != nullptr && title == name &&
        XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      // These coordinates are relative to the parent, here the root, so they are screen positions.
      found = Frame{attributes.x, attributes.y, attributes.width, attributes.height};
    }
    // XFetchName allocates the name, so it is freed on every pass, whether it matched or not.
    if (name != nullptr) {
      XFree(name);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

}  // namespace mervane::toast::testing
