/*
 * Tests the dropdown's width clamp, row stacking from the top and the index each pressed row
 * reports.
 */
#include "MervaneToastDropdownView.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mervane::toast {
namespace {

TEST(MervaneToastDropdownViewTest, WidthIsClampedAndRowsStackFromTheTop) {
  const Typesetter typesetter;
  MervaneToastDropdownView dropdown(typesetter);
  // No items: 0 + 40 is raised to 220.
  EXPECT_EQ(220, dropdown.preferredWidth());
  dropdown.setItems({"Mute"});
  EXPECT_EQ(220, dropdown.preferredWidth());
  dropdown.setItems({"Turn off notifications for a calendar with a very, very long name indeed"});
  EXPECT_EQ(372, dropdown.preferredWidth());
  dropdown.setItems({"Change Notification Settings", "Turn off notifications for Google"});
  EXPECT_EQ(
      std::ceil(typesetter.width("Turn off notifications for Google", ToastFonts::menuRow)) + 40,
      dropdown.preferredWidth());

  // 1 × 34 + 8 = 42 and 2 × 34 + 8 = 76.
  EXPECT_EQ(42, MervaneToastDropdownView::naturalHeight(1));
  EXPECT_EQ(76, MervaneToastDropdownView::naturalHeight(2));
  dropdown.setFrame({0, 0, 300, 76});
  EXPECT_EQ((Rect{4, 39, 292, 32}), dropdown.rowFrame(0));
  EXPECT_EQ((Rect{4, 5, 292, 32}), dropdown.rowFrame(1));
}

TEST(MervaneToastDropdownViewTest, PressingARowReportsItsIndex) {
  const Typesetter typesetter;
  MervaneToastDropdownView dropdown(typesetter);
  dropdown.setItems({"a", "b"});
  dropdown.setFrame({0, 0, 220, 76});
  std::vector<std::size_t> chosen;
  dropdown.onSelect = [&](std::size_t i) { chosen.push_back(i); };
  // A new dropdown starts hidden.
  EXPECT_EQ(nullptr, dropdown.buttonAt({10, 20})) << "hidden menus take no clicks";
  dropdown.setHidden(false);
  // y = 20 falls in row 1 (5 … 37) and y = 60 in row 0 (39 … 71), so the presses report 1 then 0;
  // y = 2 lies below every row.
  dropdown.buttonAt({10, 20})->onPress();
  dropdown.buttonAt({10, 60})->onPress();
  EXPECT_EQ(nullptr, dropdown.buttonAt({10, 2}));
  EXPECT_EQ((std::vector<std::size_t>{1, 0}), chosen);
}

}  // namespace
}  // namespace mervane::toast
