#pragma once
// The borderless button of every card: a fill, a hover tint, the pointing-hand cursor while the
// pointer is over it, and a press action. Frames are in the parent view's coordinates.

#include <functional>
#include <optional>
#include <string>

#include "Geometry.h"
#include "ToastDesign.h"

namespace mervane::toast {

class MervaneToastCursorButton {
 public:
  // With a `hoverFill` the button shows that fill while hovered instead of a tint.
  explicit MervaneToastCursorButton(Rgba fill = ToastDesign::clear,
                                    std::optional<Rgba> hoverFill = std::nullopt);

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  bool isHidden() const { return hidden_; }
  // Hiding a hovered button gives its cursor back.
  void setHidden(bool hidden);
  bool contains(Point inParent) const { return !hidden_ && frame_.contains(inParent); }

  // Pointer enter (true) or exit (false).
  void setHovered(bool hovered);
  void resetHover();
  bool isHovered() const { return hovered_; }
  bool pushedCursor() const { return pushedCursor_; }
  Rgba displayedFill() const;

  std::function<void()> onPress;
  std::function<void(bool)> onHoverChange;
  // What the button does, in words: shown as its tool tip and given to assistive technologies.
  std::string accessibilityLabel;

 private:
  Rect frame_;
  Rgba fill_;
  std::optional<Rgba> hoverFill_;
  bool hidden_ = false;
  bool hovered_ = false;
  bool pushedCursor_ = false;
};

}  // namespace mervane::toast
