/*
 * Builds, measures and draws the standard toast card. apply() cuts every incoming text with
 * shownText, splits the primary label and the shortcut, picks the icon and measures the primary
 * button width. layout() derives every rectangle from the frame and that width, and draw(),
 * chipFrames() and buttonAt() each compute it afresh. In these rectangles y grows upward, so a
 * smaller y sits lower on the card. buttonAt() is also where the two buttons get their
 * card-coordinate frames, so their contains() checks reflect the latest layout only after it runs.
 */
#include "MervaneToastCardView.h"

#include <algorithm>
#include <cmath>

#include "ToastKeycap.h"

namespace mervane::toast {

namespace {
// Height of the pill and of each segment in it; layout centres the pill with h / 2 - 23, half this
// height.
constexpr double pillHeight = 46;
// Width of the chevron segment, which sits right of the primary button inside the pill.
constexpr double menuWidth = 30;
// Left edge of the labels in the primary button: the icon tile spans 8 … 36, which leaves an
// 8-point gap.
constexpr double labelsX = 44;
// Gap between the main label and the first key chip; measuring, drawing and chip placement all
// append it, so the three stay in step.
constexpr const char* keySeparator = "  ";
}  // namespace

// Returns subtitle alone when detail is empty, which also covers both being empty, giving "".
std::string statusLine(const std::string& subtitle, const std::string& detail) {
  if (detail.empty()) {
    return subtitle;
  }
  // Both set: "In 2 min" and "11:00 – 11:15 AM" give "In 2 min | 11:00 – 11:15 AM".
  return subtitle.empty() ? detail : subtitle + " | " + detail;
}

// An empty label becomes "Take Notes". Only the first " & " splits, and the sub part keeps its "&
// ", so "A & B & C" gives {"A", "& B & C"}; "Q&A" has no spaced ampersand and stays whole.
PrimaryLabelParts splitPrimaryLabel(const std::string& primaryLabel) {
  const std::string label = primaryLabel.empty() ? "Take Notes" : primaryLabel;
  const auto at = label.find(" & ");
  if (at == std::string::npos) {
    return {label, ""};
  }
  // at + 3 skips the three characters of " & ".
  return {label.substr(0, at), "& " + label.substr(at + 3)};
}

// The press lambdas capture this and read the public callbacks when pressed, so onPrimary and
// onMenu may be set after construction; a copied or moved view would keep lambdas pointing at the
// old object.
MervaneToastCardView::MervaneToastCardView(const Typesetter& typesetter) : typesetter_(typesetter) {
  menuButton_.accessibilityLabel = "Notification options";
  primaryButton_.onPress = [this] {
    if (onPrimary) {
      onPrimary();
    }
  };
  // Hands the menu button itself to onMenu.
  menuButton_.onPress = [this] {
    if (onMenu) {
      onMenu(menuButton_);
    }
  };
}

void MervaneToastCardView::apply(const std::string& title, const std::string& subtitle,
                                 const std::string& detail, const std::string& /*variant*/,
                                 const std::string& fullShortcut, const std::string& accentColor,
                                 const std::string& fullPrimaryLabel) {
  // Shortcut and label are cut before splitting and measuring, so keycaps and widths never see
  // more than the shown text.
  const std::string shortcut = shownText(fullShortcut);
  const std::string primaryLabel = shownText(fullPrimaryLabel);
  title_ = shownText(title);
  // The join is cut after joining, so the status line stays within the limit even when both parts
  // are long.
  status_ = shownText(statusLine(subtitle, detail));
  // With no colour from toastColor (an empty string included), the default accent is used.
  accent_ = toastColor(accentColor).value_or(ToastDesign::defaultAccent);
  label_ = splitPrimaryLabel(primaryLabel);
  keys_ = ToastKeycap::split(shortcut);
  // Tests only the main part, so "Join & Take Notes" (main "Join") gets the video icon.
  icon_ = label_.main.starts_with("Join") ? Symbol::videoFill : Symbol::squareAndPencil;
  // The spoken label is the whole label, the "& …" part included, with the same default as
  // splitPrimaryLabel.
  const std::string fullLabel = primaryLabel.empty() ? "Take Notes" : primaryLabel;
  // For example "Join & Take Notes, shortcut ⌘⇧J"; with no shortcut, just the label.
  primaryButton_.accessibilityLabel =
      shortcut.empty() ? fullLabel : fullLabel + ", shortcut " + shortcut;
  const double subWidth = std::ceil(typesetter_.width(label_.sub, ToastFonts::pillSub));
  // Width is the wider of main label (with chips) and sub-label, plus 60, but never under 96;
  // layout gives the labels pbw - 52, so the text keeps 8 spare points. "OK" ends at the 96 floor.
  primaryButtonWidth_ = std::max(std::max(std::ceil(mainLabelWidth()), subWidth) + 60, 96.0);
}

// Clears hover without calling onHoverChange, unlike setHovered(false).
void MervaneToastCardView::resetHover() {
  primaryButton_.resetHover();
  menuButton_.resetHover();
}

// Hiding drops hover, so a hidden card keeps no pushed cursor.
void MervaneToastCardView::setHidden(bool hidden) {
  hidden_ = hidden;
  if (hidden) {
    resetHover();
  }
}

// The separator is measured only when chips follow, matching the text drawPill draws.
double MervaneToastCardView::mainLabelWidth() const {
  const double text = typesetter_.width(keys_.empty() ? label_.main : label_.main + keySeparator,
                                        ToastFonts::pillMain);
  return text + ToastKeycap::rowWidth(typesetter_, keys_);
}

// With no keys this is the font's own ascent and descent. A chip centred at centre reaches centre
// + chipHeight/2 above the baseline and chipHeight/2 - centre below; each side takes the larger
// reach.
std::pair<double, double> MervaneToastCardView::mainLabelExtent() const {
  double above = typesetter_.ascent(ToastFonts::pillMain);
  double below = typesetter_.lineHeight(ToastFonts::pillMain) - above;
  if (!keys_.empty()) {
    // Chips sit centred on half the chip font's cap height above the baseline.
    const double centre = typesetter_.capHeight(ToastFonts::keyChip) / 2;
    above = std::max(above, centre + ToastKeycap::chipHeight / 2);
    below = std::max(below, ToastKeycap::chipHeight / 2 - centre);
  }
  return {above, below};
}

// For a 400 × 64 frame: accent bar y = 32 - 19 = 13, pill y = 32 - 23 = 9, and its right gap (64 -
// 46) / 2 = 9 matches that top gap.
MervaneToastCardView::Layout MervaneToastCardView::layout() const {
  const double w = frame_.width;
  const double h = frame_.height;
  const double pbw = primaryButtonWidth_;
  Layout l;
  l.accentBar = {14, h / 2 - 19, 4, 38};
  l.ctaPill = {w - (h - pillHeight) / 2 - (pbw + menuWidth), h / 2 - 23, pbw + menuWidth,
               pillHeight};
  l.primaryButton = {0, 0, pbw, pillHeight};
  l.ctaDivider = {pbw, 0, 1, pillHeight};
  l.menuButton = {pbw, 0, menuWidth, pillHeight};
  // (46 - 28) / 2 = 9 centres the tile vertically in the pill.
  l.iconTile = {8, 9, 28, 28};
  const auto [above, below] = mainLabelExtent();
  const double mainHeight = std::ceil(above + below);
  const double labelWidth = pbw - 52;
  // A lone main label is centred in the 46-point height.
  if (label_.sub.empty()) {
    l.mainLabel = {labelsX, (pillHeight - mainHeight) / 2, labelWidth, mainHeight};
  } else {
    const double subHeight = std::ceil(typesetter_.lineHeight(ToastFonts::pillSub));
    // The stacked pair is centred: bottom is the margin below the sub-label and equals the margin
    // above the main label.
    const double bottom = (pillHeight - (mainHeight + subHeight)) / 2;
    l.subLabel = {labelsX, bottom, labelWidth, subHeight};
    // The main label starts where the sub-label ends, so with y upward it sits above it.
    l.mainLabel = {labelsX, bottom + subHeight, labelWidth, mainHeight};
  }
  // Text starts at 14 + 4 + 12 = 30.
  const double textX = l.accentBar.maxX() + 12;
  // The 100-point floor holds even when the pill leaves less room than that.
  const double textWidth = std::max(l.ctaPill.x - 12 - textX, 100.0);
  l.title = {textX, h / 2 - 0.5, textWidth, 19};
  l.status = {textX, l.title.y - 18, textWidth, 16};
  return l;
}

double MervaneToastCardView::mainBaseline(const Layout& l) const {
  // Baseline is the top of the main label minus the height above it, chips included.
  return l.mainLabel.maxY() - mainLabelExtent().first;
}

// Chips start after the main text and separator and are centred on capHeight/2 above the baseline;
// each next one moves right by its width plus chipSpacing.
std::vector<Rect> MervaneToastCardView::chipFramesInButton(const Layout& l) const {
  std::vector<Rect> chips;
  const double centre = mainBaseline(l) + typesetter_.capHeight(ToastFonts::keyChip) / 2;
  double x = l.mainLabel.x + typesetter_.width(label_.main + keySeparator, ToastFonts::pillMain);
  for (const auto& key : keys_) {
    const double width = ToastKeycap::chipWidth(typesetter_, key);
    chips.push_back({x, centre - ToastKeycap::chipHeight / 2, width, ToastKeycap::chipHeight});
    x += width + ToastKeycap::chipSpacing;
  }
  return chips;
}

// Adds the pill's and primary button's origins to turn button coordinates into card ones.
std::vector<Rect> MervaneToastCardView::chipFrames() const {
  const Layout l = layout();
  auto chips = chipFramesInButton(l);
  for (auto& chip : chips) {
    chip.x += l.ctaPill.x + l.primaryButton.x;
    chip.y += l.ctaPill.y + l.primaryButton.y;
  }
  return chips;
}

// A hidden card returns nothing and leaves the frames as they were. The frames set here span the
// full pill height, and buttons() lists primary first, so it wins wherever both could match.
MervaneToastCursorButton* MervaneToastCardView::buttonAt(Point inCard) {
  if (hidden_) {
    return nullptr;
  }
  const Layout l = layout();
  primaryButton_.setFrame({l.ctaPill.x, l.ctaPill.y, l.primaryButton.width, l.ctaPill.height});
  menuButton_.setFrame(
      {l.ctaPill.x + l.menuButton.x, l.ctaPill.y, l.menuButton.width, l.ctaPill.height});
  for (auto* button : buttons()) {
    if (button->contains(inCard)) {
      return button;
    }
  }
  return nullptr;
}

void MervaneToastCardView::drawPill(const Canvas& pill, const Layout& l) const {
  // Fills go first, then the divider at x = pbw over the menu segment's left edge, then the
  // chevron on top.
  pill.fillRounded(l.primaryButton, 0, primaryButton_.displayedFill());
  pill.fillRounded(l.menuButton, 0, menuButton_.displayedFill());
  pill.fillRounded(l.ctaDivider, 0, ToastDesign::ctaDivider);
  drawSymbol(pill, Symbol::chevronDown, l.menuButton, 10, FontWeight::semibold,
             ToastDesign::ctaText);

  // Inside this canvas the origin is the primary button's corner, so the icon and label rectangles
  // apply as they are.
  pill.child(l.primaryButton, 0, false, [&](const Canvas& button) {
    button.fillRounded(l.iconTile, 7, ToastDesign::iconTile);
    drawSymbol(button, icon_, l.iconTile, 13, FontWeight::medium, ToastDesign::ctaText);
    button.textOnBaseline(l.mainLabel.x, mainBaseline(l),
                          keys_.empty() ? label_.main : label_.main + keySeparator,
                          ToastFonts::pillMain, ToastDesign::ctaText);
    const auto chips = chipFramesInButton(l);
    // chipFramesInButton makes one frame per key, so chips[i] and keys_[i] line up; each chip gets
    // its left x and vertical centre.
    for (std::size_t i = 0; i < chips.size(); ++i) {
      ToastKeycap::chip(button, keys_[i], chips[i].x, chips[i].y + chips[i].height / 2);
    }
    if (!label_.sub.empty()) {
      button.text(l.subLabel, label_.sub, ToastFonts::pillSub, ToastDesign::ctaSubtext);
    }
  });
  // The hairline is stroked last so no fill covers it.
  pill.strokeRounded({0, 0, l.ctaPill.width, l.ctaPill.height}, 12, ToastDesign::hairline);
}

// Order sets overlap: background, accent, texts, the pill, then the progress strip over everything
// but the outer hairline.
void MervaneToastCardView::draw(const Canvas& canvas) const {
  const Rect bounds{0, 0, frame_.width, frame_.height};
  const Layout l = layout();
  canvas.child(bounds, 14, true, [&](const Canvas& card) {
    card.fillRounded(bounds, 0, ToastDesign::cardBackground);
    card.fillRounded(l.accentBar, 2, accent_);
    card.text(l.title, title_, ToastFonts::title, ToastDesign::textPrimary);
    card.text(l.status, status_, ToastFonts::status, ToastDesign::textSecondary);
    card.child(l.ctaPill, 12, true, [&](const Canvas& pill) { drawPill(pill, l); });
    if (progressFill_) {
      card.fillRounded(*progressFill_, 0, ToastDesign::progressFillColor);
    }
    card.strokeRounded(bounds, 14, ToastDesign::hairline);
  });
}

}  // namespace mervane::toast
