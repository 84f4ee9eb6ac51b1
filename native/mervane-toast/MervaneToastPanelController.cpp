/*
 * Runs the toast panel for bridge messages: show builds a state, fills the standard or alert card,
 * slides the panel in through the host and, for non-persistent standard toasts, runs a countdown
 * that shrinks the progress strip and dismisses at zero. Pointer events are hit-tested to buttons
 * whose actions send bridge events and hide. current_ is the shown toast and events go out only
 * while it is set. Opening the options menu grows the panel by dropdownExtra_ and shifts the card
 * up by the same amount so it stays in place on screen; hover and an open menu pause the
 * countdown.
 */
#include "MervaneToastPanelController.h"

#include <algorithm>

#include "Symbols.h"

namespace mervane::toast {

namespace {
constexpr double slideInSeconds = 0.32;
constexpr double slideOutSeconds = 0.22;
constexpr double tickSeconds = 1.0 / 30;
constexpr double progressHeight = 3;
// Close button y above the card's bottom in panel coordinates, shifted by dropdownExtra_ when the
// menu opens.
constexpr double closeButtonOffset = 54;
}  // namespace

// Callbacks capture this, so the controller must outlive every view and timer callback it wires.
MervaneToastPanelController::MervaneToastPanelController(
    PanelHost& host, const Typesetter& typesetter, std::map<AlertCardKind, Picture> alertMascots,
    Send send)
    : host_(host),
      alertMascots_(std::move(alertMascots)),
      send_(std::move(send)),
      cardView_(typesetter),
      alertCardView_(typesetter),
      dropdown_(typesetter) {
  closeButton_.setFrame({0, closeButtonOffset, 20, 20});
  closeButton_.setHidden(true);
  closeButton_.accessibilityLabel = "Don't show again";
  cardView_.onPrimary = [this] { emitPrimaryAndHide(); };
  cardView_.onMenu = [this](MervaneToastCursorButton&) { toggleMenu(); };
  dropdown_.onSelect = [this](std::size_t index) {
    // Indexes outside the action list are ignored.
    if (index < dropdownActions_.size()) {
      // The action hides the panel and replaces the list; run a copy.
      const auto action = dropdownActions_[index];
      action();
    }
  };
  closeButton_.onPress = [this] { closeTapped(); };
  alertCardView_.onPrimary = [this] { emitPrimaryAndHide(); };
  alertCardView_.onSecondary = [this] { alertSecondary(); };
  alertCardView_.onClose = [this] { hide(true); };
}

// Shows only when the payload yields a state; hide from the bridge sends no dismissed event; other
// channels are ignored.
void MervaneToastPanelController::mervaneBridgeDidReceive(const BridgeMessage& message) {
  if (message.channel == channels::show) {
    if (message.payload) {
      if (const auto state = makeShowState(*message.payload)) {
        show(*state);
      }
    }
  } else if (message.channel == channels::hide) {
    hide(false);
  }
}

// With no current toast the event is dropped, which is why callers send before hide() resets
// current_.
void MervaneToastPanelController::sendToastEvent(std::string_view channel, BridgePayload payload) {
  if (!current_) {
    return;
  }
  payload.toastId = current_->toastId;
  send_(channel, std::move(payload));
}

void MervaneToastPanelController::closeMenu() {
  dropdown_.resetHover();
  dropdown_.setHidden(true);
  // Shrinks the panel back and moves the card down to y = 0.
  setDropdownExtra(0);
  isMenuOpen_ = false;
}

void MervaneToastPanelController::stopCountdown() {
  host_.stopTimer();
  countdownRunning_ = false;
}

void MervaneToastPanelController::show(const ToastShowState& state) {
  // Cleared first so setDropdownExtra inside closeMenu does not restart the previous toast's
  // slide-in.
  isAnimatingIn_ = false;
  if (isMenuOpen_ || dropdownExtra_ != 0) {
    closeMenu();
  }
  stopCountdown();
  // Set before the shown event so it carries the new toastId.
  current_ = state;
  isAnimatingOut_ = false;

  const bool alert = state.isAlert();
  alertCardView_.setHidden(!alert);
  cardView_.setHidden(alert);
  closeButton_.setHidden(true);

  if (alert) {
    const Size size = alertCardSize(*state.kind);
    contentSize_ = size;
    alertCardView_.setFrame({0, 0, size.width, size.height});
    const auto mascot = alertMascots_.find(*state.kind);
    alertCardView_.apply(*state.kind, state.title, state.subtitle, state.detail,
                         mascot == alertMascots_.end() ? nullptr : mascot->second.get());
  } else {
    contentSize_ = standardContentSize;
    cardView_.setFrame({10, 0, standardCardSize.width, standardCardSize.height});
    cardView_.apply(state.title, state.subtitle, state.detail, state.variant, state.shortcut,
                    state.accentColor, state.primaryLabel);
    // Persistent toasts get no strip; others start with a full-width strip along the top.
    cardView_.setProgressFill(state.persistent
                                  ? std::nullopt
                                  : std::optional(Rect{0, standardCardSize.height - progressHeight,
                                                       standardCardSize.width, progressHeight}));
  }
  host_.redraw();

  BridgePayload track;
  track.variant = state.variant;
  track.event = "native_toast_shown";
  sendToastEvent(channels::track, track);

  const bool countsDown = !alert && !state.persistent;
  const auto frames = targetAndStartFrames(state.position, contentSize_);
  // With no visible frame the panel is sized in place without a slide, and the countdown starts at
  // once.
  if (!frames) {
    const Rect old = host_.panelFrame();
    host_.setPanelFrame({old.x, old.y, contentSize_.width, contentSize_.height});
    host_.orderFront();
    if (countsDown) {
      beginCountdown(state.dismissMs / 1000);
    }
    return;
  }
  // Starts off screen at the start frame, then slides to the target.
  host_.setPanelFrame(frames->start);
  host_.orderFront();
  slideIn(frames->target);
}

void MervaneToastPanelController::slideIn(Rect target) {
  isAnimatingIn_ = true;
  host_.animatePanelFrame(target, slideInSeconds, Easing::easeOut, [this] {
    isAnimatingIn_ = false;
    // The countdown starts only for the toast current when the slide ends, and only if it is
    // standard, non-persistent and not sliding out.
    if (isAnimatingOut_ || !current_ || current_->persistent || current_->isAlert()) {
      return;
    }
    beginCountdown(current_->dismissMs / 1000);
  });
}

void MervaneToastPanelController::hide(bool sendDismiss) {
  isAnimatingIn_ = false;
  if (isMenuOpen_ || dropdownExtra_ != 0) {
    closeMenu();
  }
  stopCountdown();
  isHoverPaused_ = false;
  cardView_.resetHover();
  alertCardView_.resetHover();
  closeButton_.resetHover();
  // A release after hiding then finds no pressed button and runs nothing.
  pressed_ = nullptr;

  // With nothing shown the top-right frames are used; any position other than "bottomCenter" lands
  // there.
  const std::string position = current_ ? current_->position : "topRight";
  // Read after closeMenu, so the slide-out uses the panel without the menu's extra height.
  const Rect frame = host_.panelFrame();
  if (sendDismiss) {
    sendToastEvent(channels::dismissed, {});
  }
  current_.reset();
  host_.redraw();

  const auto frames = targetAndStartFrames(position, {frame.width, frame.height});
  // A hidden panel or no visible frame orders out at once, without a slide.
  if (host_.isPanelVisible() && frames) {
    isAnimatingOut_ = true;
    host_.animatePanelFrame(frames->start, slideOutSeconds, Easing::easeIn, [this] {
      host_.orderOut();
      isAnimatingOut_ = false;
    });
  } else {
    host_.orderOut();
  }
}

void MervaneToastPanelController::beginCountdown(double seconds) {
  stopCountdown();
  // Floor of 0.1 s, so a zero dismissMs still ticks once before hiding.
  totalSeconds_ = remainingSeconds_ = std::max(seconds, 0.1);
  lastTickAt_ = host_.now();
  countdownRunning_ = true;
  cardView_.setProgressFill(
      Rect{0, cardView_.frame().height - progressHeight, cardView_.frame().width, progressHeight});
  host_.redraw();
  host_.startTimer(tickSeconds, [this] { tickCountdown(); });
}

// lastTickAt_ advances even while paused, so paused time is never taken off afterwards.
void MervaneToastPanelController::tickCountdown() {
  const double now = host_.now();
  const double elapsed = now - lastTickAt_;
  lastTickAt_ = now;
  if (isHoverPaused_ || isMenuOpen_) {
    return;
  }
  remainingSeconds_ -= elapsed;
  if (remainingSeconds_ <= 0) {
    hide(true);
    return;
  }
  const Rect card = cardView_.frame();
  // For example 5 s total with 2 s left gives a strip 0.4 of the card's width.
  const double fraction = std::clamp(remainingSeconds_ / totalSeconds_, 0.0, 1.0);
  cardView_.setProgressFill(
      Rect{0, card.height - progressHeight, card.width * fraction, progressHeight});
  host_.redraw();
}

void MervaneToastPanelController::openDropdown() {
  if (!current_) {
    return;
  }
  // Rows and actions are built at the same indexes: settings always first, mute only when
  // muteLabel is set.
  std::vector<std::string> rows{"Change Notification Settings"};
  dropdownActions_ = {[this] { emitMenuActionAndHide("settings"); }};
  if (!current_->muteLabel.empty()) {
    rows.push_back("Turn off notifications for " + current_->muteLabel);
    dropdownActions_.push_back([this] { emitMenuActionAndHide("mute"); });
  }
  dropdown_.setItems(rows);
  const double width = dropdown_.preferredWidth();
  const double count = static_cast<double>(rows.size());
  const double height = MervaneToastDropdownView::naturalHeight(rows.size());
  // Two rows give 2 × 34 + 12 = 80 against a natural height of 76, so the card sits 4 points above
  // the menu's top.
  setDropdownExtra(count * MervaneToastDropdownView::rowPitch + 12);
  // The menu's right edge sits 9 left of the card's right edge, matching the pill's right margin.
  dropdown_.setFrame({cardView_.frame().maxX() - 9 - width, 0, width, height});
  dropdown_.setHidden(false);
  isMenuOpen_ = true;
  host_.redraw();
}

// Works on the change from the current extra, so repeated calls with the same value do nothing.
void MervaneToastPanelController::setDropdownExtra(double extra) {
  const double d = extra - dropdownExtra_;
  if (d == 0) {
    return;
  }
  dropdownExtra_ = extra;
  Rect panel = host_.panelFrame();
  // With y upward the panel's top stays put and only its bottom moves down by d.
  panel.y -= d;
  panel.height += d;
  contentSize_.height += d;
  host_.setPanelFrame(panel);
  // Resizing ends a running slide-in; it goes on to the resized panel's place.
  if (isAnimatingIn_ && current_) {
    if (const auto frames = targetAndStartFrames(current_->position, contentSize_)) {
      slideIn(frames->target);
    }
  }
  Rect card = cardView_.frame();
  // The card moves up by the extra, which keeps it in the same screen place as the panel grows
  // below.
  card.y = extra;
  cardView_.setFrame(card);
  closeButton_.setFrame({0, extra + closeButtonOffset, 20, 20});
  host_.redraw();
}

void MervaneToastPanelController::toggleMenu() {
  if (isMenuOpen_) {
    closeMenu();
    host_.redraw();
  } else {
    openDropdown();
  }
}

void MervaneToastPanelController::alertSecondary() {
  if (!current_) {
    return;
  }
  // Only the "overrun" variant sends a secondary action; any other dismisses with a dismissed
  // event.
  if (current_->variant == "overrun") {
    emitSecondaryAndHide();
  } else {
    hide(true);
  }
}

void MervaneToastPanelController::emitPrimaryAndHide() {
  // Sent before hide(), which clears current_; hide(false) adds no dismissed event.
  sendToastEvent(channels::primaryAction, {});
  hide(false);
}

void MervaneToastPanelController::emitSecondaryAndHide() {
  sendToastEvent(channels::secondaryAction, {});
  hide(false);
}

void MervaneToastPanelController::emitMenuActionAndHide(const std::string& action) {
  BridgePayload payload;
  payload.action = action;
  sendToastEvent(channels::menuAction, payload);
  hide(false);
}

// Returns nothing when the host has no visible frame. Bottom centre: target 6 above the visible
// bottom, start fully below it with 4 to spare. Otherwise: target 16 from the right and 6 from the
// top, start 4 past the right edge at the same height.
std::optional<MervaneToastPanelController::Frames>
MervaneToastPanelController::targetAndStartFrames(const std::string& position, Size size) const {
  const auto visible = host_.visibleFrame();
  if (!visible) {
    return std::nullopt;
  }
  const Rect& v = *visible;
  if (position == "bottomCenter") {
    const double x = v.x + (v.width - size.width) * 0.5;
    return Frames{{x, v.y + 6, size.width, size.height},
                  {x, v.y - size.height - 4, size.width, size.height}};
  }
  const Rect target{v.maxX() - size.width - 16, v.maxY() - size.height - 6, size.width,
                    size.height};
  return Frames{target, {v.maxX() + 4, target.y, size.width, size.height}};
}

void MervaneToastPanelController::pointerEntered() {
  // Pauses the countdown; the close button appears only over the standard card.
  isHoverPaused_ = true;
  if (!cardView_.isHidden()) {
    closeButton_.setHidden(false);
  }
  host_.redraw();
}

void MervaneToastPanelController::pointerExited() {
  isHoverPaused_ = false;
  for (auto* button : visibleButtons()) {
    // setHovered(false) fires each button's onHoverChange, unlike resetHover.
    button->setHovered(false);
  }
  pressed_ = nullptr;
  if (!cardView_.isHidden()) {
    closeButton_.setHidden(true);
  }
  if (isMenuOpen_ || dropdownExtra_ != 0) {
    closeMenu();
  }
  host_.redraw();
}

// Lists every button, hidden ones included: close, card, alert card, menu rows; this order decides
// which hovered button gives the tool tip.
std::vector<MervaneToastCursorButton*> MervaneToastPanelController::visibleButtons() {
  std::vector<MervaneToastCursorButton*> all{&closeButton_};
  for (auto* b : cardView_.buttons()) {
    all.push_back(b);
  }
  for (auto* b : alertCardView_.buttons()) {
    all.push_back(b);
  }
  for (auto* b : dropdown_.buttons()) {
    all.push_back(b);
  }
  return all;
}

MervaneToastCursorButton* MervaneToastPanelController::buttonAt(Point at) {
  // Topmost first: alert card, menu, the "x" button, then the card.
  if (!alertCardView_.isHidden()) {
    // A shown alert card takes every point; nothing beneath it is checked.
    return alertCardView_.buttonAt(alertCardView_.frame().local(at));
  }
  // The menu gets the point only when it lies within the menu's frame.
  if (!dropdown_.isHidden() && dropdown_.frame().contains(at)) {
    return dropdown_.buttonAt(dropdown_.frame().local(at));
  }
  if (closeButton_.contains(at)) {
    return &closeButton_;
  }
  return cardView_.buttonAt(cardView_.frame().local(at));
}

// Exactly the button under the point ends hovered; the panel is redrawn only when some hover flag
// changed.
void MervaneToastPanelController::pointerMoved(Point at) {
  MervaneToastCursorButton* under = buttonAt(at);
  bool changed = false;
  for (auto* button : visibleButtons()) {
    const bool hovered = button == under;
    changed = changed || hovered != button->isHovered();
    button->setHovered(hovered);
  }
  if (changed) {
    host_.redraw();
  }
}

void MervaneToastPanelController::pointerPressed(Point at) {
  pressed_ = buttonAt(at);
}

void MervaneToastPanelController::pointerReleased(Point at) {
  MervaneToastCursorButton* pressed = pressed_;
  pressed_ = nullptr;
  // A click counts only when press and release land on the same button.
  if (pressed != nullptr && pressed == buttonAt(at) && pressed->onPress) {
    // A press ends in a hide or a menu change that may rebuild the buttons.
    const auto action = pressed->onPress;
    action();
  }
}

bool MervaneToastPanelController::wantsPointingHand() {
  const auto all = visibleButtons();
  return std::any_of(all.begin(), all.end(),
                     [](const MervaneToastCursorButton* b) { return b->pushedCursor(); });
}

std::string MervaneToastPanelController::hoveredToolTip() {
  for (const auto* button : visibleButtons()) {
    if (button->isHovered()) {
      return button->accessibilityLabel;
    }
  }
  return {};
}

// The close button and menu are drawn only with the standard card; the alert card is drawn last,
// over anything else.
void MervaneToastPanelController::draw(const Canvas& content) const {
  if (!cardView_.isHidden()) {
    content.child(cardView_.frame(), 0, false, [&](const Canvas& card) { cardView_.draw(card); });
    if (!closeButton_.isHidden()) {
      const Rect x = closeButton_.frame();
      content.fillRounded(x, 10, closeButton_.displayedFill());
      content.strokeRounded(x, 10, ToastDesign::hairline);
      drawSymbol(content, Symbol::xmark, x, 9, FontWeight::bold, ToastDesign::textPrimary);
    }
    if (!dropdown_.isHidden()) {
      content.child(dropdown_.frame(), 0, false, [&](const Canvas& menu) { dropdown_.draw(menu); });
    }
  }
  if (!alertCardView_.isHidden()) {
    content.child(alertCardView_.frame(), 0, false,
                  [&](const Canvas& alert) { alertCardView_.draw(alert); });
  }
}

}  // namespace mervane::toast
