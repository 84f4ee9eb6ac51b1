/*
 * Keeps one button's fill, hover and cursor flags; the cursor flag follows hover. setHovered calls
 * onHoverChange only when hover flips, while resetHover and setHidden(true) clear both flags
 * silently.
 */
#include "MervaneToastCursorButton.h"

namespace mervane::toast {

MervaneToastCursorButton::MervaneToastCursorButton(Rgba fill, std::optional<Rgba> hoverFill)
    : fill_(fill), hoverFill_(hoverFill) {}

void MervaneToastCursorButton::setHidden(bool hidden) {
  hidden_ = hidden;
  if (hidden) {
    resetHover();
  }
}

void MervaneToastCursorButton::setHovered(bool hovered) {
  if (hovered == hovered_) {
    return;
  }
  hovered_ = hovered;
  pushedCursor_ = hovered;
  if (onHoverChange) {
    onHoverChange(hovered);
  }
}

void MervaneToastCursorButton::resetHover() {
  hovered_ = false;
  pushedCursor_ = false;
}

Rgba MervaneToastCursorButton::displayedFill() const {
  if (!hovered_) {
    return fill_;
  }
  if (hoverFill_) {
    return *hoverFill_;
  }
  // A fully transparent fill with no hover fill looks the same hovered.
  return fill_.alpha > 0 ? hoverTint(fill_) : fill_;
}

}  // namespace mervane::toast
