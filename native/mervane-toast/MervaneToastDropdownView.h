#pragma once
// The notification-options menu: a column of text rows below the card.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Canvas.h"
#include "MervaneToastCursorButton.h"

namespace mervane::toast {

class MervaneToastDropdownView {
 public:
  static constexpr double rowPitch = 34;

  explicit MervaneToastDropdownView(const Typesetter& typesetter);

  void setItems(const std::vector<std::string>& texts);
  const std::vector<std::string>& items() const { return texts_; }
  // Widest label plus 40, kept within 220 … 372.
  double preferredWidth() const;
  static double naturalHeight(std::size_t rows) { return rows * rowPitch + 8; }
  void resetHover();

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  // Row i's rectangle (0 at the top) in the dropdown's coordinates.
  Rect rowFrame(std::size_t index) const;
  void draw(const Canvas& canvas) const;
  MervaneToastCursorButton* buttonAt(Point inDropdown);
  std::vector<MervaneToastCursorButton*> buttons();

  std::function<void(std::size_t)> onSelect;

 private:
  const Typesetter& typesetter_;
  Rect frame_;
  bool hidden_ = true;
  std::vector<std::string> texts_;
  // A deque keeps each row's address stable for the press actions.
  std::deque<MervaneToastCursorButton> rows_;
};

}  // namespace mervane::toast
