/*
 * Lays out and draws the alert card in bottom-up card coordinates. apply stores the kind, the cut
 * and line-broken texts and the mascot, and layout derives every rectangle from the frame, the
 * kind and the measured text. draw and buttonAt both rebuild that layout on each call, so no
 * geometry is cached, and buttonAt copies the button rectangles into the button objects before hit
 * testing. Presses reach the owner through onPrimary, onSecondary and onClose.
 */
#include "MervaneAlertCardView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Symbols.h"

namespace mervane::toast {

namespace {

// Fixed content for each kind: the badge, the title's width limit and the button titles.
struct KindLook {
  Symbol badgeIcon;
  Rgba badgeColour;
  const char* badgeText;
  double titleMaxWidth;
  const char* primaryTitle;
  const char* secondaryTitle;  // null: no secondary button
};

KindLook lookOf(AlertCardKind kind) {
  switch (kind) {
    case AlertCardKind::meetingOverrun:
      return {Symbol::clock, AlertCardDesign::warningAmber, "Meeting time over",
              310,           "Keep taking notes",           "Stop notes"};
    case AlertCardKind::summaryReady:
      return {Symbol::checkmarkCircleFill,
              AlertCardDesign::ctaBackground,
              "Summary ready",
              230,
              "Go to summary",
              nullptr};
  }
  // Only for a value outside the listed kinds; it falls back to the overrun look.
  return lookOf(AlertCardKind::meetingOverrun);
}

// Joins words[from, to) with single spaces; from == to gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    text += (i == from ? "" : " ") + words[i];
  }
  return text;
}

}  // namespace

Size alertCardSize(AlertCardKind kind) {
  // The overrun card is larger, since it holds a chip above its subtitle and a second button.
  return kind == AlertCardKind::meetingOverrun ? Size{540, 300} : Size{460, 230};
}

// The frame starts at the default kind's size, 540 by 300.
MervaneAlertCardView::MervaneAlertCardView(const Typesetter& typesetter) : typesetter_(typesetter) {
  const Size size = alertCardSize(kind_);
  frame_ = {0, 0, size.width, size.height};
  // The buttons look up the public callbacks at press time, so those callbacks can be set or
  // replaced after construction.
  primaryButton_.onPress = [this] {
    if (onPrimary) {
      onPrimary();
    }
  };
  secondaryButton_.onPress = [this] {
    if (onSecondary) {
      onSecondary();
    }
  };
  closeButton_.accessibilityLabel = "Close";
  closeButton_.onPress = [this] {
    if (onClose) {
      onClose();
    }
  };
}

MervaneAlertCardView::~MervaneAlertCardView() {
  if (mascot_ != nullptr) {
    cairo_surface_destroy(mascot_);
  }
}

void MervaneAlertCardView::apply(AlertCardKind kind, const std::string& title,
                                 const std::string& subtitle, const std::string& detail,
                                 cairo_surface_t* mascot) {
  kind_ = kind;
  // The title is cut by shownText, then broken to fit the kind's title width, which is 310 points
  // for an overrun card.
  title_ =
      balancedTwoLineBreak(shownText(title), ToastFonts::alertTitle, lookOf(kind).titleMaxWidth);
  subtitle_ = shownText(subtitle);
  detail_ = shownText(detail);
  // The new mascot is referenced before the old one is released, so passing the surface already
  // held keeps it alive.
  if (mascot != nullptr) {
    cairo_surface_reference(mascot);
  }
  if (mascot_ != nullptr) {
    cairo_surface_destroy(mascot_);
  }
  mascot_ = mascot;
  // Summary cards have no secondary title, so their secondary button is hidden.
  secondaryButton_.setHidden(lookOf(kind).secondaryTitle == nullptr);
}

void MervaneAlertCardView::resetHover() {
  for (auto* button : buttons()) {
    button->resetHover();
  }
}

// Hiding also clears hover, so a card that is shown again does not start highlighted.
void MervaneAlertCardView::setHidden(bool hidden) {
  hidden_ = hidden;
  if (hidden) {
    resetHover();
  }
}

std::string MervaneAlertCardView::balancedTwoLineBreak(const std::string& text, Font font,
                                                       double maxWidth) const {
  // Text that already fits comes back unchanged, whatever its spaces.
  if (typesetter_.width(text, font) <= maxWidth) {
    return text;
  }
  std::vector<std::string> words;
  std::istringstream pieces(text);
  // Splitting on single spaces and skipping empty pieces makes a run of spaces count as one.
  for (std::string word; std::getline(pieces, word, ' ');) {
    if (!word.empty()) {
      words.push_back(word);
    }
  }
  if (words.size() < 2) {
    return text;
  }
  std::optional<std::pair<std::string, std::string>> best;
  double bestDifference = 0;
  // Tries each split between words and skips any whose line is wider than maxWidth; among equally
  // balanced splits the first wins, and when no split fits, the text comes back unchanged.
  for (std::size_t k = 1; k < words.size(); ++k) {
    std::string first = joined(words, 0, k);
    std::string second = joined(words, k, words.size());
    const double a = typesetter_.width(first, font);
    const double b = typesetter_.width(second, font);
    if (a > maxWidth || b > maxWidth) {
      continue;
    }
    if (!best || std::abs(a - b) < bestDifference) {
      bestDifference = std::abs(a - b);
      best = {std::move(first), std::move(second)};
    }
  }
  return best ? best->first + "\n" + best->second : text;
}

int MervaneAlertCardView::titleLines() const {
  // The title column leaves 230 points on the right for the mascot, so a 540-wide card gives 310.
  const double w = frame_.width - 230;
  int lines = 0;
  std::istringstream paragraphs(title_);
  for (std::string line; std::getline(paragraphs, line);) {
    lines += typesetter_.lineCount(line, ToastFonts::alertTitle, w);
  }
  // Sums the wrapped line counts of each newline-separated part, then clamps to between 1 and 2,
  // so an empty title still counts as one line.
  return std::min(std::max(lines, 1), std::max(titleLineLimit(), 1));
}

int MervaneAlertCardView::subtitleLineLimit() const {
  if (kind_ == AlertCardKind::meetingOverrun) {
    return 2;
  }
  // The summary card's subtitle keeps to one line above its detail chip. Without a chip the card
  // has room for a second line, which a subtitle too wide for the column takes instead of being
  // cut short.
  const bool tooWide =
      typesetter_.lineCount(subtitle_, ToastFonts::alertSubtitle, frame_.width - 230) > 1;
  // Summary subtitle lines: no chip and too wide gives 2; a chip, or a subtitle that fits on one
  // line, gives 1.
  return detail_.empty() && tooWide ? 2 : 1;
}

MervaneAlertCardView::Layout MervaneAlertCardView::layout() const {
  const double W = frame_.width;
  const double H = frame_.height;
  const double w = W - 230;
  Layout l;
  l.closeButton = {W - 36, H - 36, 24, 24};
  l.mascot = {W - 196, 4, 190, 143};
  const double tw = std::ceil(typesetter_.width(lookOf(kind_).badgeText, ToastFonts::badgeLabel));
  // The badge is the text width plus 55 points for icon and padding, placed 50 below the top: y
  // 250 on a 300-high card.
  l.badge = {24, H - 50, tw + 55, 28};
  l.badgeIcon = {15, 6.5, 15, 15};
  l.badgeText = {36, 5.5, tw + 4, 17};
  // y walks downwards from 64 below the top, and each block is placed under the previous one with
  // its gap.
  double y = H - 64;

  // 23 points per title line, so two lines give 46.
  const double titleHeight = titleLines() * 23.0;
  l.title = {24, y - titleHeight, w, titleHeight};
  y -= titleHeight + 8;

  const bool hasChip = !detail_.empty();
  // The overrun chip sits between the title and the subtitle and hugs its text up to the column
  // width, with 47 more points for the icon and padding.
  if (hasChip && kind_ == AlertCardKind::meetingOverrun) {
    const double b =
        std::min(std::ceil(typesetter_.width(detail_, ToastFonts::chipLabel)) + 4, w - 41);
    l.chip = Rect{24, y - 34, b + 47, 34};
    l.chipText = {31, 9.5, b, 15};
    // The chip's 34 points plus a 12-point gap.
    y -= 46;
  }
  // 19 points per subtitle line.
  const double subtitleHeight = std::max(subtitleLineLimit(), 1) * 19.0;
  l.subtitle = {24, y - subtitleHeight, w, subtitleHeight};
  y -= subtitleHeight + 8;
  // The summary chip sits below the subtitle and spans the full column.
  if (hasChip && kind_ == AlertCardKind::summaryReady) {
    l.chip = Rect{24, y - 34, w, 34};
    l.chipText = {31, 9.5, std::max(w - 41, 40.0), 15};
  }
  // chipIcon is set even without a chip; draw uses it only inside one.
  l.chipIcon = {12, 10.5, 13, 13};

  if (kind_ == AlertCardKind::meetingOverrun) {
    l.primaryButton = {24, 20, 152, 44};
    l.secondaryButton = Rect{186, 20, 112, 44};
  } else {
    l.primaryButton = {24, 20, 124, 44};
  }
  return l;
}

// A hidden card catches nothing; otherwise the button frames are refreshed from the current layout
// before testing.
MervaneToastCursorButton* MervaneAlertCardView::buttonAt(Point inCard) {
  if (hidden_) {
    return nullptr;
  }
  const Layout l = layout();
  primaryButton_.setFrame(l.primaryButton);
  secondaryButton_.setFrame(l.secondaryButton.value_or(Rect{}));
  closeButton_.setFrame(l.closeButton);
  // The close button lies on top of the mascot and the other buttons.
  for (auto* button : {&closeButton_, &primaryButton_, &secondaryButton_}) {
    if (button->contains(inCard)) {
      return button;
    }
  }
  return nullptr;
}

void MervaneAlertCardView::drawMascot(const Canvas& card, Rect box) const {
  // A surface left in an error state draws nothing.
  if (mascot_ == nullptr || cairo_surface_status(mascot_) != CAIRO_STATUS_SUCCESS) {
    return;
  }
  const double width = cairo_image_surface_get_width(mascot_);
  const double height = cairo_image_surface_get_height(mascot_);
  if (width <= 0 || height <= 0) {
    return;
  }
  // Fits the picture in the box, keeping its aspect ratio, and centres it: a 380x286 picture in
  // the 190x143 box scales by 0.5.
  const double scale = std::min(box.width / width, box.height / height);
  cairo_t* cr = card.cairo();
  cairo_save(cr);
  cairo_translate(cr, box.x + (box.width - width * scale) / 2,
                  card.top(box) + (box.height - height * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, mascot_, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void MervaneAlertCardView::draw(const Canvas& canvas) const {
  const Rect bounds{0, 0, frame_.width, frame_.height};
  const Layout l = layout();
  const KindLook look = lookOf(kind_);
  // The painting order sets the stacking: background, mascot, badge, texts, chip, buttons, close
  // button, and the border last on top.
  canvas.child(bounds, 18, true, [&](const Canvas& card) {
    card.fillRounded(bounds, 0, AlertCardDesign::cardBackground);
    drawMascot(card, l.mascot);

    card.fillRounded(l.badge, 14, look.badgeColour);
    card.child(l.badge, 0, false, [&](const Canvas& badge) {
      drawSymbol(badge, look.badgeIcon, l.badgeIcon, 11, FontWeight::semibold, grey(1));
      badge.text(l.badgeText, look.badgeText, ToastFonts::badgeLabel, grey(1));
    });

    card.text(l.title, title_, ToastFonts::alertTitle, AlertCardDesign::navy,
              {titleLineLimit(), true});
    card.text(l.subtitle, subtitle_, ToastFonts::alertSubtitle, AlertCardDesign::textSecondary,
              {subtitleLineLimit(), true});
    if (l.chip) {
      card.fillRounded(*l.chip, 17, AlertCardDesign::chipBackground);
      card.child(*l.chip, 0, false, [&](const Canvas& chip) {
        drawSymbol(chip, Symbol::clock, l.chipIcon, 13, FontWeight::regular,
                   AlertCardDesign::warningAmber);
        chip.text(l.chipText, detail_, ToastFonts::chipLabel, AlertCardDesign::navy);
      });
    }

    // Each button shows the fill its button object reports for its current state.
    const auto button = [&](Rect frame, const MervaneToastCursorButton& b, const char* title) {
      card.fillRounded(frame, 13, b.displayedFill());
      card.text(frame, title, ToastFonts::alertButton, AlertCardDesign::navy, {},
                TextAlign::centre);
    };
    button(l.primaryButton, primaryButton_, look.primaryTitle);
    if (l.secondaryButton) {
      button(*l.secondaryButton, secondaryButton_, look.secondaryTitle);
    }
    card.fillRounded(l.closeButton, 12, closeButton_.displayedFill());
    drawSymbol(card, Symbol::xmark, l.closeButton, 8, FontWeight::semibold, AlertCardDesign::navy);
    card.strokeRounded(bounds, 18, AlertCardDesign::cardBorder);
  });
}

}  // namespace mervane::toast
