#pragma once
// The alert card of the "overrun" and "alert" toasts: badge, a title of up to two lines,
// subtitle, optional detail chip, mascot picture, one or two buttons and a close button.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BridgeModels.h"
#include "Canvas.h"
#include "MervaneToastCursorButton.h"

typedef struct _cairo_surface cairo_surface_t;

namespace mervane::toast {

Size alertCardSize(AlertCardKind kind);

class MervaneAlertCardView {
 public:
  explicit MervaneAlertCardView(const Typesetter& typesetter);

  // Positions inside the card; the badge's icon and text are in badge coordinates, the chip's in
  // chip coordinates. Absent parts have no rectangle.
  struct Layout {
    Rect closeButton;
    Rect mascot;
    Rect badge;
    Rect badgeIcon;
    Rect badgeText;
    Rect title;
    std::optional<Rect> chip;
    Rect chipIcon;
    Rect chipText;
    Rect subtitle;
    Rect primaryButton;
    std::optional<Rect> secondaryButton;
  };

  // `mascot` may be null; the card keeps its own reference.
  void apply(AlertCardKind kind, const std::string& title, const std::string& subtitle,
             const std::string& detail, cairo_surface_t* mascot);
  void resetHover();
  // The title on one line when it fits, else split into the two most evenly wide lines.
  std::string balancedTwoLineBreak(const std::string& text, Font font, double maxWidth) const;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  Layout layout() const;
  void draw(const Canvas& canvas) const;
  MervaneToastCursorButton* buttonAt(Point inCard);
  std::vector<MervaneToastCursorButton*> buttons() {
    return {&primaryButton_, &secondaryButton_, &closeButton_};
  }

  AlertCardKind kind() const { return kind_; }
  const std::string& titleText() const { return title_; }
  int titleLines() const;

  std::function<void()> onPrimary;
  std::function<void()> onSecondary;
  std::function<void()> onClose;

  ~MervaneAlertCardView();
  MervaneAlertCardView(const MervaneAlertCardView&) = delete;
  MervaneAlertCardView& operator=(const MervaneAlertCardView&) = delete;

 private:
  int titleLineLimit() const { return 2; }
  int subtitleLineLimit() const;
  void drawMascot(const Canvas& card, Rect box) const;

  const Typesetter& typesetter_;
  Rect frame_;
  bool hidden_ = true;
  AlertCardKind kind_ = AlertCardKind::meetingOverrun;
  std::string title_;
  std::string subtitle_;
  std::string detail_;
  cairo_surface_t* mascot_ = nullptr;
  MervaneToastCursorButton primaryButton_{AlertCardDesign::ctaBackground};
  MervaneToastCursorButton secondaryButton_{AlertCardDesign::secondaryButton};
  MervaneToastCursorButton closeButton_{AlertCardDesign::closeButton};
};

}  // namespace mervane::toast
