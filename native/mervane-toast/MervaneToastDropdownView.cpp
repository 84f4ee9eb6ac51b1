/*
 * Lays out, hit-tests and draws the options menu. setItems cuts each text with shownText and
 * rebuilds one clear-filled row button per text, each press reporting its index through onSelect.
 * Rows stack down from the top of the frame, with y upward, and buttonAt assigns each row's frame
 * as it checks it, so row frames reflect the latest size only after a hit test. The menu starts
 * hidden and then takes no clicks.
 */
#include "MervaneToastDropdownView.h"

#include <algorithm>
#include <cmath>

namespace mervane::toast {

MervaneToastDropdownView::MervaneToastDropdownView(const Typesetter& typesetter)
    : typesetter_(typesetter) {}

void MervaneToastDropdownView::setItems(const std::vector<std::string>& texts) {
  texts_.clear();
  for (const auto& text : texts) {
    texts_.push_back(shownText(text));
  }
  rows_.clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each row uses the menu hover fill instead of a tint; i is captured by value so each row
    // reports its own index.
    auto& row = rows_.emplace_back(ToastDesign::clear, ToastDesign::menuHoverFill);
    row.accessibilityLabel = texts_[i];
    row.onPress = [this, i] {
      if (onSelect) {
        onSelect(i);
      }
    };
  }
}

double MervaneToastDropdownView::preferredWidth() const {
  double widest = 0;
  for (const auto& text : texts_) {
    widest = std::max(widest, std::ceil(typesetter_.width(text, ToastFonts::menuRow)));
  }
  // For example one 300-point label gives 340; "Mute" gives 220.
  return std::clamp(widest + 40, 220.0, 372.0);
}

void MervaneToastDropdownView::resetHover() {
  for (auto& row : rows_) {
    row.resetHover();
  }
}

void MervaneToastDropdownView::setHidden(bool hidden) {
  hidden_ = hidden;
  if (hidden) {
    resetHover();
  }
}

Rect MervaneToastDropdownView::rowFrame(std::size_t index) const {
  // With height 76, row 0 sits at 76 - 3 - 34 = 39 and row 1 at 5; each row is 32 high in a
  // 34-point pitch, leaving 2 between rows.
  return {4, frame_.height - 3 - rowPitch * static_cast<double>(index + 1), frame_.width - 8, 32};
}

std::vector<MervaneToastCursorButton*> MervaneToastDropdownView::buttons() {
  std::vector<MervaneToastCursorButton*> all;
  for (auto& row : rows_) {
    all.push_back(&row);
  }
  return all;
}

// The first row containing the point wins.
MervaneToastCursorButton* MervaneToastDropdownView::buttonAt(Point inDropdown) {
  if (hidden_) {
    return nullptr;
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].setFrame(rowFrame(i));
    if (rows_[i].contains(inDropdown)) {
      return &rows_[i];
    }
  }
  return nullptr;
}

void MervaneToastDropdownView::draw(const Canvas& canvas) const {
  const Rect bounds{0, 0, frame_.width, frame_.height};
  canvas.child(bounds, 12, true, [&](const Canvas& menu) {
    menu.fillRounded(bounds, 0, ToastDesign::cardBackground);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Rect row = rowFrame(i);
      menu.fillRounded(row, 8, rows_[i].displayedFill());
      // Text is inset 12 on each side within the row.
      const Rect label{row.x + 12, row.y, row.width - 24, row.height};
      menu.text(label, texts_[i], ToastFonts::menuRow, ToastDesign::textPrimary);
    }
    menu.strokeRounded(bounds, 12, ToastDesign::hairline);
  });
}

}  // namespace mervane::toast
