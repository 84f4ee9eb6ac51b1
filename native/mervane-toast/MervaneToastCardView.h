#pragma once
// The standard card (400 × 64): accent bar, title, status line, the dark pill with the primary
// button and the menu chevron, and the progress strip along the top edge.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Canvas.h"
#include "MervaneToastCursorButton.h"
#include "Symbols.h"

namespace mervane::toast {

// "subtitle | detail", or whichever of the two is not empty.
std::string statusLine(const std::string& subtitle, const std::string& detail);

struct PrimaryLabelParts {
  std::string main;
  std::string sub;  // "& …" for a label with " & ", else empty

  bool operator==(const PrimaryLabelParts&) const = default;
};
PrimaryLabelParts splitPrimaryLabel(const std::string& primaryLabel);

class MervaneToastCardView {
 public:
  explicit MervaneToastCardView(const Typesetter& typesetter);

  // Positions inside the card; the pill's parts are in pill coordinates and the icon tile and
  // labels in primary-button coordinates.
  struct Layout {
    Rect accentBar;
    Rect ctaPill;
    Rect primaryButton;
    Rect ctaDivider;
    Rect menuButton;
    Rect iconTile;
    Rect mainLabel;
    Rect subLabel;
    Rect title;
    Rect status;
  };

  void apply(const std::string& title, const std::string& subtitle, const std::string& detail,
             const std::string& variant, const std::string& shortcut,
             const std::string& accentColor, const std::string& primaryLabel);
  void resetHover();

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // The strip along the top edge; nothing hides it.
  void setProgressFill(std::optional<Rect> fill) { progressFill_ = fill; }
  std::optional<Rect> progressFill() const { return progressFill_; }

  Layout layout() const;
  // The key chips, in card coordinates.
  std::vector<Rect> chipFrames() const;
  void draw(const Canvas& canvas) const;
  // The button under a point in card coordinates, if any.
  MervaneToastCursorButton* buttonAt(Point inCard);
  std::vector<MervaneToastCursorButton*> buttons() { return {&primaryButton_, &menuButton_}; }

  const std::string& titleText() const { return title_; }
  const std::string& statusText() const { return status_; }
  const PrimaryLabelParts& labelParts() const { return label_; }
  const std::vector<std::string>& keys() const { return keys_; }
  Symbol icon() const { return icon_; }
  Rgba accent() const { return accent_; }
  double primaryButtonWidth() const { return primaryButtonWidth_; }
  const std::string& primaryAccessibilityLabel() const { return primaryButton_.accessibilityLabel; }

  std::function<void()> onPrimary;
  std::function<void(MervaneToastCursorButton&)> onMenu;

 private:
  double mainLabelWidth() const;
  // Height above and below the main label's baseline, key chips included.
  std::pair<double, double> mainLabelExtent() const;
  // Baseline of the main label and the chips, in primary-button coordinates.
  double mainBaseline(const Layout& l) const;
  std::vector<Rect> chipFramesInButton(const Layout& l) const;
  void drawPill(const Canvas& pill, const Layout& l) const;

  const Typesetter& typesetter_;
  Rect frame_{10, 0, standardCardSize.width, standardCardSize.height};
  bool hidden_ = false;
  std::string title_;
  std::string status_;
  PrimaryLabelParts label_;
  std::vector<std::string> keys_;
  Symbol icon_ = Symbol::squareAndPencil;
  Rgba accent_ = ToastDesign::defaultAccent;
  double primaryButtonWidth_ = 96;
  std::optional<Rect> progressFill_;
  MervaneToastCursorButton primaryButton_{ToastDesign::ctaBackground};
  MervaneToastCursorButton menuButton_{ToastDesign::menuSegmentBackground};
};

}  // namespace mervane::toast
