#pragma once
// What the panel controller needs from the window system: the screen, the panel window, frame
// animations, a repeating timer and a clock. Frames are in screen points with the origin at the
// bottom-left of the screen, y growing upwards. All calls happen on the main thread.

#include <functional>
#include <optional>

#include "Geometry.h"

namespace mervane::toast {

enum class Easing { easeIn, easeOut };

class PanelHost {
 public:
  virtual ~PanelHost() = default;

  // The main screen's area without panels and docks; nothing without a screen.
  virtual std::optional<Rect> visibleFrame() const = 0;

  virtual Rect panelFrame() const = 0;
  // Moves and sizes the panel at once, ending any running frame animation.
  virtual void setPanelFrame(Rect frame) = 0;
  // Starts a frame animation; a newer animation or `setPanelFrame` ends it and `done` is then
  // never called.
  virtual void animatePanelFrame(Rect target, double seconds, Easing easing,
                                 std::function<void()> done) = 0;
  virtual bool isPanelVisible() const = 0;
  // Shows the panel above other windows without taking the keyboard focus.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  // The content changed and must be drawn again.
  virtual void redraw() = 0;

  // One repeating timer; starting it again replaces the old one.
  virtual void startTimer(double intervalSeconds, std::function<void()> tick) = 0;
  virtual void stopTimer() = 0;
  // Seconds since a fixed reference.
  virtual double now() const = 0;
};

}  // namespace mervane::toast
