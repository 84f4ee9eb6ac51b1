#pragma once
// Decides what the one toast panel shows: fills the standard or the alert card, slides the
// panel in and out, runs the countdown with its progress strip, pauses it while the pointer is
// over the toast, opens the options menu and turns every user action into a bridge message.
// Main thread only; the window system is behind `PanelHost`.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BridgeModels.h"
#include "Mascots.h"
#include "MervaneAlertCardView.h"
#include "MervaneToastCardView.h"
#include "MervaneToastDropdownView.h"
#include "PanelHost.h"

namespace mervane::toast {

class MervaneToastPanelController {
 public:
  using Send = std::function<void(std::string_view channel, std::optional<BridgePayload>)>;

  MervaneToastPanelController(PanelHost& host, const Typesetter& typesetter,
                              std::map<AlertCardKind, Picture> alertMascots, Send send);

  // A decoded message from the bridge.
  void mervaneBridgeDidReceive(const BridgeMessage& message);

  void show(const ToastShowState& state);
  void hide(bool sendDismiss);
  void beginCountdown(double seconds);
  void tickCountdown();
  void openDropdown();
  void setDropdownExtra(double extra);
  void emitPrimaryAndHide();
  void emitSecondaryAndHide();
  void emitMenuActionAndHide(const std::string& action);
  void closeTapped() { hide(true); }
  struct Frames {
    Rect target;
    Rect start;
  };
  std::optional<Frames> targetAndStartFrames(const std::string& position, Size size) const;

  // Pointer events of the content, in content coordinates (origin bottom-left).
  void pointerEntered();
  void pointerExited();
  void pointerMoved(Point at);
  void pointerPressed(Point at);
  void pointerReleased(Point at);
  bool wantsPointingHand();
  // The tool tip of the button under the pointer; empty when there is none.
  std::string hoveredToolTip();

  Size contentSize() const { return contentSize_; }
  void draw(const Canvas& content) const;

  const std::optional<ToastShowState>& current() const { return current_; }
  bool isMenuOpen() const { return isMenuOpen_; }
  bool isHoverPaused() const { return isHoverPaused_; }
  bool isCountdownRunning() const { return countdownRunning_; }
  double remainingSeconds() const { return remainingSeconds_; }
  const MervaneToastCardView& cardView() const { return cardView_; }
  const MervaneAlertCardView& alertCardView() const { return alertCardView_; }
  const MervaneToastDropdownView& dropdown() const { return dropdown_; }
  const MervaneToastCursorButton& closeButton() const { return closeButton_; }

 private:
  void closeMenu();
  void stopCountdown();
  // Slides the panel to `target`, then starts the countdown when the toast has one.
  void slideIn(Rect target);
  void toggleMenu();
  void alertSecondary();
  void sendToastEvent(std::string_view channel, BridgePayload payload);
  std::vector<MervaneToastCursorButton*> visibleButtons();
  MervaneToastCursorButton* buttonAt(Point at);

  PanelHost& host_;
  std::map<AlertCardKind, Picture> alertMascots_;
  Send send_;

  MervaneToastCardView cardView_;
  MervaneToastCursorButton closeButton_{ToastDesign::closeBackground};
  MervaneAlertCardView alertCardView_;
  MervaneToastDropdownView dropdown_;
  Size contentSize_ = standardContentSize;

  std::optional<ToastShowState> current_;
  bool isAnimatingOut_ = false;
  bool isAnimatingIn_ = false;
  bool countdownRunning_ = false;
  double totalSeconds_ = 0;
  double remainingSeconds_ = 0;
  double lastTickAt_ = 0;
  bool isHoverPaused_ = false;
  bool isMenuOpen_ = false;
  std::vector<std::function<void()>> dropdownActions_;
  double dropdownExtra_ = 0;
  MervaneToastCursorButton* pressed_ = nullptr;
};

}  // namespace mervane::toast
