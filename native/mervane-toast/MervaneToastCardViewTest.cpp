/*
 * Unit tests for the card's text helpers, keycap splitting, apply() and layout(). Expected widths
 * come from the same Typesetter the card uses, so the checks rest on the formulas and not on
 * particular font metrics.
 */
#include "MervaneToastCardView.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ToastKeycap.h"

namespace mervane::toast {
namespace {

TEST(MervaneToastCardViewTest, StatusLineJoinsSubtitleAndDetail) {
  EXPECT_EQ("In 2 min | 11:00 – 11:15 AM", statusLine("In 2 min", "11:00 – 11:15 AM"));
  EXPECT_EQ("11:00 – 11:15 AM", statusLine("", "11:00 – 11:15 AM"));
  EXPECT_EQ("In 2 min", statusLine("In 2 min", ""));
  EXPECT_EQ("", statusLine("", ""));
}

TEST(MervaneToastCardViewTest, PrimaryLabelSplitsAtTheFirstAmpersand) {
  EXPECT_EQ((PrimaryLabelParts{"Join", "& Take Notes"}), splitPrimaryLabel("Join & Take Notes"));
  EXPECT_EQ((PrimaryLabelParts{"Take Notes", ""}), splitPrimaryLabel(""));
  EXPECT_EQ((PrimaryLabelParts{"A", "& B & C"}), splitPrimaryLabel("A & B & C"));
  EXPECT_EQ((PrimaryLabelParts{"Q&A", ""}), splitPrimaryLabel("Q&A"));
}

// Each modifier becomes its own key and the other characters join in order into one final key, so
// "⌘K⇧L" gives ⌘, ⇧, "KL"; a lone "é" stays a single key and "" gives none.
TEST(MervaneToastCardViewTest, ShortcutSplitsIntoModifierKeysAndTheRest) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"⌘", "⇧", "J"}), ToastKeycap::split("⌘⇧J"));
  EXPECT_EQ((V{"⌘", "⇧", "KL"}), ToastKeycap::split("⌘K⇧L"));
  EXPECT_EQ((V{"⌃", "⌥", "F12"}), ToastKeycap::split("⌃⌥F12"));
  EXPECT_EQ(V{}, ToastKeycap::split(""));
  EXPECT_EQ((V{"é"}), ToastKeycap::split("é"));
}

// With no label the default "Take Notes" sets width, icon and spoken label.
TEST(MervaneToastCardViewTest, ApplyPicksIconLabelsAndButtonWidth) {
  const Typesetter typesetter;
  MervaneToastCardView card(typesetter);
  card.apply("t", "s", "", "reminder", "", "", "");
  EXPECT_EQ(Symbol::squareAndPencil, card.icon());
  EXPECT_EQ("Take Notes", card.labelParts().main);
  EXPECT_EQ("Take Notes", card.primaryAccessibilityLabel());
  EXPECT_EQ(std::max(std::ceil(typesetter.width("Take Notes", ToastFonts::pillMain)) + 60, 96.0),
            card.primaryButtonWidth());

  card.apply("t", "s", "", "reminder", "", "", "OK");
  // "OK" measures under 36 points here, so the 96 floor applies.
  EXPECT_EQ(96, card.primaryButtonWidth());

  card.apply("t", "s", "", "reminder", "⌘⇧J", "", "Join & Take Notes");
  EXPECT_EQ(Symbol::videoFill, card.icon());
  EXPECT_EQ("& Take Notes", card.labelParts().sub);
  EXPECT_EQ(3u, card.keys().size());
  EXPECT_EQ("Join & Take Notes, shortcut ⌘⇧J", card.primaryAccessibilityLabel());
  // Two spaces after "Join" match the separator the card measures before the chips.
  const double withChips = std::ceil(typesetter.width("Join  ", ToastFonts::pillMain) +
                                     ToastKeycap::rowWidth(typesetter, card.keys()));
  const double sub = std::ceil(typesetter.width("& Take Notes", ToastFonts::pillSub));
  EXPECT_EQ(std::max(std::max(withChips, sub) + 60, 96.0), card.primaryButtonWidth());
}

TEST(MervaneToastCardViewTest, HugeTextsAreCutBeforeLayout) {
  const Typesetter typesetter;
  // 4 << 20 is 4 MiB of 'x', far past kMaxShownBytes.
  const std::string huge(4 << 20, 'x');
  MervaneToastCardView card(typesetter);
  card.setFrame({0, 0, 400, 64});
  card.apply(huge, huge, huge, "reminder", "⌘" + huge, "", huge);
  EXPECT_EQ(kMaxShownBytes, card.titleText().size());
  EXPECT_EQ(kMaxShownBytes, card.statusText().size());
  EXPECT_EQ(kMaxShownBytes, card.labelParts().main.size());
  // "⌘" plus x's splits into the modifier and one rest key, so at most 2 chips.
  EXPECT_LE(card.chipFrames().size(), 2u);
}

TEST(MervaneToastCardViewTest, LayoutFollowsTheButtonWidth) {
  const Typesetter typesetter;
  MervaneToastCardView card(typesetter);
  card.setFrame({0, 0, 400, 64});
  card.apply("t", "s", "", "reminder", "", "", "Join & Take Notes");
  const double pbw = card.primaryButtonWidth();
  const auto l = card.layout();
  // With h = 64: accent y 32 - 19 = 13, pill y 9, pill right gap 9, title x 14 + 4 + 12 = 30,
  // title y 32 - 0.5 = 31.5, status 18 lower at 13.5.
  EXPECT_EQ((Rect{14, 13, 4, 38}), l.accentBar);
  EXPECT_EQ((Rect{400 - 9 - (pbw + 30), 9, pbw + 30, 46}), l.ctaPill);
  EXPECT_EQ((Rect{pbw, 0, 30, 46}), l.menuButton);
  EXPECT_EQ((Rect{8, 9, 28, 28}), l.iconTile);
  EXPECT_EQ((Rect{30, 31.5, std::max(l.ctaPill.x - 42, 100.0), 19}), l.title);
  EXPECT_EQ((Rect{30, 13.5, l.title.width, 16}), l.status);
  // Main label over the sub-label, the pair centred in the button.
  EXPECT_EQ(l.subLabel.maxY(), l.mainLabel.y);
  // The margin below the sub-label equals the margin above the main label, so the pair is centred.
  EXPECT_NEAR(46 - l.mainLabel.maxY(), l.subLabel.y, 1e-9);
  EXPECT_EQ(44, l.mainLabel.x);
  EXPECT_EQ(pbw - 52, l.mainLabel.width);
}

}  // namespace
}  // namespace mervane::toast
