/*
 * Tests the card's layout rules with a real Typesetter: balanced title breaks, chip placement for
 * each kind, title and subtitle line counts, and the cutting of very long texts by shownText
 * without splitting UTF-8 characters.
 */
#include "MervaneAlertCardView.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>

namespace mervane::toast {
namespace {

TEST(MervaneAlertCardViewTest, BalancedTwoLineBreak) {
  const Typesetter typesetter;
  const MervaneAlertCardView card(typesetter);
  const Font font = ToastFonts::alertTitle;
  // Text that fits comes back unchanged, and a single over-wide word has no split point, so it
  // also comes back whole.
  EXPECT_EQ("Recording stopped", card.balancedTwoLineBreak("Recording stopped", font, 230));
  const std::string single = "Supercalifragilisticexpialidocious-planning-review";
  EXPECT_EQ(single, card.balancedTwoLineBreak(single, font, 230));

  const std::string text = "Your weekly planning meeting went over time";
  const std::string split = card.balancedTwoLineBreak(text, font, 310);
  const auto at = split.find('\n');
  ASSERT_NE(std::string::npos, at) << split;
  const std::string first = split.substr(0, at);
  const std::string second = split.substr(at + 1);
  // Rejoining the two lines with one space gives back the text, so the break replaced exactly one
  // space.
  EXPECT_EQ(text, first + " " + second);
  // No other split point gives two lines closer in width.
  const double best = std::abs(typesetter.width(first, font) - typesetter.width(second, font));
  // Walks every space as a split point and checks that no split that fits is better balanced than
  // the chosen one.
  for (std::size_t space = text.find(' '); space != std::string::npos;
       space = text.find(' ', space + 1)) {
    const double a = typesetter.width(text.substr(0, space), font);
    const double b = typesetter.width(text.substr(space + 1), font);
    if (a <= 310 && b <= 310) {
      EXPECT_LE(best, std::abs(a - b));
    }
  }
  // Doubled spaces do not make empty words.
  EXPECT_EQ(split,
            card.balancedTwoLineBreak("Your  weekly planning meeting  went over time", font, 310));
}

TEST(MervaneAlertCardViewTest, ChipPlacementPerKind) {
  const Typesetter typesetter;
  MervaneAlertCardView card(typesetter);
  card.setFrame({0, 0, 540, 300});
  card.apply(AlertCardKind::meetingOverrun, "Recording stopped", "Sub", "", nullptr);
  const auto plain = card.layout();
  EXPECT_FALSE(plain.chip);
  // The badge sits at 300 - 50; the title hangs below 236 (300 - 64), one 23-point line high and
  // 540 - 230 wide.
  EXPECT_EQ(250, plain.badge.y);
  EXPECT_EQ((Rect{24, 236 - 23, 310, 23}), plain.title);
  // An 8-point gap separates the title from the subtitle.
  EXPECT_EQ(plain.title.y - 8, plain.subtitle.maxY());
  EXPECT_EQ((Rect{504, 264, 24, 24}), plain.closeButton);
  EXPECT_EQ((Rect{344, 4, 190, 143}), plain.mascot);
  EXPECT_EQ((Rect{186, 20, 112, 44}), plain.secondaryButton);

  card.apply(AlertCardKind::meetingOverrun, "Recording stopped", "Sub", "10 min over", nullptr);
  const auto chipped = card.layout();
  ASSERT_TRUE(chipped.chip);
  // The chip's 34 points plus a 12-point gap move the subtitle down by 46.
  EXPECT_EQ(plain.subtitle.y - 46, chipped.subtitle.y);
  EXPECT_EQ(chipped.title.y - 8, chipped.chip->maxY());

  card.setFrame({0, 0, 460, 230});
  card.apply(AlertCardKind::summaryReady, "Recording stopped", "Sub", "32 min", nullptr);
  const auto summary = card.layout();
  ASSERT_TRUE(summary.chip);
  EXPECT_EQ(summary.subtitle.y - 8, summary.chip->maxY());
  // The summary chip spans the whole column, 460 - 230.
  EXPECT_EQ(230, summary.chip->width);
  // With a chip, the summary subtitle keeps a single 19-point line.
  EXPECT_EQ(19, summary.subtitle.height);
  EXPECT_FALSE(summary.secondaryButton);
  EXPECT_EQ((Rect{24, 20, 124, 44}), summary.primaryButton);
}

TEST(MervaneAlertCardViewTest, LongTitleTakesTwoLines) {
  const Typesetter typesetter;
  MervaneAlertCardView card(typesetter);
  card.setFrame({0, 0, 460, 230});
  card.apply(AlertCardKind::summaryReady, "Your weekly planning meeting summary", "", "", nullptr);
  EXPECT_NE(std::string::npos, card.titleText().find('\n'));
  // Two title lines of 23 points each.
  EXPECT_EQ(46, card.layout().title.height);
}

TEST(MervaneAlertCardViewTest, SummarySubtitleTakesASecondLineOnlyWhenItNeedsOneAndHasRoom) {
  const Typesetter typesetter;
  const struct {
    std::string subtitle;
    std::string detail;
    double height;
  } cases[] = {
      {"Your meeting notes are ready to review.", "", 38},
      {"Your meeting notes are ready to review.", "32 min", 19},
      {"Notes ready.", "", 19},
  };
  // Only a too-wide subtitle without a chip gets 38 points, which is two lines; a chip or a short
  // subtitle keeps 19.
  for (const auto& c : cases) {
    MervaneAlertCardView card(typesetter);
    card.setFrame({0, 0, 460, 230});
    card.apply(AlertCardKind::summaryReady, "Recording stopped", c.subtitle, c.detail, nullptr);
    const auto l = card.layout();
    EXPECT_EQ(c.height, l.subtitle.height) << c.subtitle << " / " << c.detail;
    EXPECT_GE(l.subtitle.y, l.chip ? l.chip->maxY() + 8 : l.primaryButton.maxY())
        << "the subtitle stays clear of what lies below it";
  }
}

TEST(MervaneAlertCardViewTest, HugeTextsAreCutToWhatTheCardCanShowBeforeLayout) {
  const Typesetter typesetter;
  std::string words;
  // 3000 words make each text far longer than kMaxShownBytes.
  for (int i = 0; i < 3000; ++i) {
    words += "word" + std::to_string(i) + " ";
  }
  MervaneAlertCardView card(typesetter);
  card.setFrame({0, 0, 540, 300});
  card.apply(AlertCardKind::meetingOverrun, words, words, words, nullptr);
  // The extra byte allows for the newline that the balanced break can insert.
  EXPECT_LE(card.titleText().size(), kMaxShownBytes + 1);
  EXPECT_EQ(2, card.titleLines());
  // The overrun subtitle always reserves two 19-point lines.
  EXPECT_EQ(38, card.layout().subtitle.height);

  // A cut never splits a character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 2000; ++i) {
    accents += "é";
  }
  // The leading "x" shifts the byte alignment, so between the two texts the cut falls both at a
  // character boundary and inside a two-byte character.
  for (const std::string& text : {accents, "x" + accents}) {
    const std::string shown = shownText(text);
    EXPECT_LE(shown.size(), kMaxShownBytes);
    // Backing off to a character boundary loses at most one byte with two-byte characters.
    EXPECT_GE(shown.size(), kMaxShownBytes - 1);
    EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  }
  EXPECT_EQ("short", shownText("short"));
}

}  // namespace
}  // namespace mervane::toast
