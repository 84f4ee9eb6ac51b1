/*
 * Drives the panel controller through a fake host and checks two things: the frames it asks for,
 * and the bridge lines it sends back. Each test feeds "show" messages the same way the bridge
 * would deliver them. It then finishes slide animations and advances the timer clock by hand, and
 * finally makes pointer calls in content coordinates. Every message the controller sends is
 * encoded to its wire line and collected in `sent`. This lets expectations compare exact JSON
 * strings, in send order.
 */
#include "MervaneToastPanelController.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Common/JsonWriter.h"

namespace mervane::toast {
namespace {

// A screen of 1280 × 800 with a 30-point bar at the top, a panel that moves at once, and a
// clock and animations that the test advances by hand.
class FakeHost : public PanelHost {
 public:
  // The visible frame is 800 points tall minus the 30-point bar, giving 770. Expected frames below
  // are measured against it: a 410 × 74 toast at top right targets x 854 (1280 − 410 − 16) and y
  // 690 (770 − 74 − 6).
  std::optional<Rect> screen = Rect{0, 0, 1280, 770};
  Rect frame{0, 0, 410, 74};
  bool visible = false;
  std::optional<Rect> animationTarget;
  std::function<void()> animationDone;
  std::function<void()> tick;
  double clock = 100;

  std::optional<Rect> visibleFrame() const override { return screen; }
  Rect panelFrame() const override { return frame; }
  // A direct frame set drops any pending completion, as if an animation in flight was cancelled. A
  // later `finishAnimation` then has nothing to run.
  void setPanelFrame(Rect f) override {
    animationDone = nullptr;
    animationTarget.reset();
    frame = f;
  }
  void animatePanelFrame(Rect target, double, Easing, std::function<void()> done) override {
    animationTarget = target;
    animationDone = std::move(done);
  }
  bool isPanelVisible() const override { return visible; }
  void orderFront() override { visible = true; }
  // Dropping the completion here means a slide-out interrupted by ordering out never calls back
  // into the controller.
  void orderOut() override {
    animationDone = nullptr;
    visible = false;
  }
  void redraw() override {}
  void startTimer(double, std::function<void()> t) override { tick = std::move(t); }
  void stopTimer() override { tick = nullptr; }
  double now() const override { return clock; }

  void finishAnimation() {
    ASSERT_TRUE(animationTarget);
    frame = *animationTarget;
    animationTarget.reset();
    // The completion is moved out before it runs. If it starts another animation, the new
    // completion it stores is not wiped by this one finishing.
    if (auto done = std::move(animationDone)) {
      done();
    }
  }
  // Advances the clock in timer ticks.
  void run(double seconds) {
    // Ticks are rounded, not truncated. For example, 1.55 s gives lround(46.5) = 47 ticks of 1/30
    // s each.
    const auto ticks = static_cast<int>(std::lround(seconds * 30));
    for (int i = 0; i < ticks; ++i) {
      clock += 1.0 / 30;
      if (tick) {
        // The timer callback is copied before it is called, because it may call `stopTimer` and
        // destroy the stored function while it is still running.
        auto copy = tick;
        copy();
      }
    }
  }
};

class PanelControllerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. `typesetter` and `host` come before `controller`, so
  // the references it keeps are valid.
  PanelControllerTest()
      : controller(host, typesetter, {},
                   [this](std::string_view channel, std::optional<BridgePayload> payload) {
                     // Assumes every message the controller sends encodes; the test would
                     // dereference an empty result otherwise.
                     sent.push_back(*encodeBridgeMessage({std::string(channel), payload}));
                   }) {}

  void show(const std::string& payloadJson) {
    const auto message =
        decodeBridgeMessage(R"({"channel":"mervane-toast:show","payload":)" + payloadJson + "}");
    ASSERT_TRUE(message);
    controller.mervaneBridgeDidReceive(*message);
  }
  std::vector<std::string> takeSent() { return std::exchange(sent, {}); }

  Typesetter typesetter;
  FakeHost host;
  std::vector<std::string> sent;
  MervaneToastPanelController controller;
};

constexpr auto reminder = R"({"toastId":"r1","title":"T","subtitle":"S","dismissMs":3000})";
constexpr auto track =
    R"({"channel":"mervane-toast:track","payload":{"toastId":"r1","variant":"reminder","event":"native_toast_shown"}})";
constexpr auto dismissed = R"({"channel":"mervane-toast:dismissed","payload":{"toastId":"r1"}})";

TEST_F(PanelControllerTest, SlidesInAtTopRightAndDismissesAfterTheCountdown) {
  show(reminder);
  EXPECT_EQ(std::vector<std::string>{track}, takeSent());
  // The start frame sits off the right edge at 1284, four points past the screen, with the same y
  // as the target. Only after `finishAnimation` runs the slide-in completion does the countdown
  // begin.
  EXPECT_EQ((Rect{1284, 690, 410, 74}), host.frame);
  EXPECT_TRUE(host.visible);
  EXPECT_EQ((Rect{854, 690, 410, 74}), host.animationTarget);
  EXPECT_FALSE(controller.isCountdownRunning()) << "the countdown starts after the slide-in";
  host.finishAnimation();
  ASSERT_TRUE(controller.isCountdownRunning());

  // Halfway through the 3-second countdown (45 ticks), the progress fill is expected to be about
  // 200 points wide.
  host.run(1.5);
  const Rect bar = *controller.cardView().progressFill();
  EXPECT_NEAR(200, bar.width, 3);
  EXPECT_EQ(61, bar.y);
  EXPECT_TRUE(takeSent().empty());
  // 47 more ticks bring the total to 92 ticks, about 3.07 s, which passes the 3000 ms dismissal.
  // The toast then sends "dismissed" and slides back to its start frame.
  host.run(1.55);
  EXPECT_EQ(std::vector<std::string>{dismissed}, takeSent());
  EXPECT_EQ((Rect{1284, 690, 410, 74}), host.animationTarget) << "slides out to the right";
  host.finishAnimation();
  EXPECT_FALSE(host.visible);
}

TEST_F(PanelControllerTest, HoverAndOpenMenuPauseTheCountdown) {
  show(reminder);
  host.finishAnimation();
  takeSent();
  // One second runs, leaving 2 s. The 2 s that follow under the pointer must not consume any of
  // it.
  host.run(1);
  controller.pointerEntered();
  EXPECT_FALSE(controller.closeButton().isHidden());
  host.run(2);
  EXPECT_NEAR(2, controller.remainingSeconds(), 0.05);
  controller.pointerExited();
  EXPECT_TRUE(controller.closeButton().isHidden());
  // After the pointer leaves, 1.9 s run, leaving about 0.1 s. An open menu then pauses the
  // countdown even though the pointer is gone.
  host.run(1.9);
  EXPECT_TRUE(takeSent().empty());
  controller.openDropdown();
  host.run(5);
  EXPECT_TRUE(takeSent().empty());
  // Leaving with the menu open closes the menu and resumes the count. The remaining 0.1 s runs out
  // within the 0.2 s that follow.
  controller.pointerExited();
  EXPECT_FALSE(controller.isMenuOpen()) << "leaving the toast closes the menu";
  host.run(0.2);
  EXPECT_EQ(std::vector<std::string>{dismissed}, takeSent());
}

TEST_F(PanelControllerTest, MenuGrowsThePanelDownwardAndKeepsTheCard) {
  show(R"({"toastId":"r1","title":"T","subtitle":"S"})");
  host.finishAnimation();
  controller.openDropdown();
  EXPECT_EQ(42, controller.dropdown().frame().height);
  // A 42-point menu grows the panel by 46 points, from 74 to 120 tall. y drops by the same 46, so
  // the top edge stays at 764 (690 + 74).
  EXPECT_EQ((Rect{854, 690 - 46, 410, 120}), host.frame);
  controller.openDropdown();
  EXPECT_EQ((Rect{854, 690 - 46, 410, 120}), host.frame) << "same rows, no further growth";

  // A new show closes the menu. The mute label adds a row, so the 76-point menu grows the panel by
  // 80 to 154. y becomes 610 = 764 − 154.
  show(R"({"toastId":"r2","title":"T","subtitle":"S","muteLabel":"Google Calendar"})");
  EXPECT_FALSE(controller.isMenuOpen());
  host.finishAnimation();
  controller.openDropdown();
  EXPECT_EQ(76, controller.dropdown().frame().height);
  EXPECT_EQ((Rect{854, 610, 410, 154}), host.frame) << "80 points more, top edge unchanged";
  // The card and close button move up by the 80 added points, while the menu sits at the panel's
  // bottom edge (y 0) and ends nine points from the right edge.
  EXPECT_EQ(80, controller.cardView().frame().y);
  EXPECT_EQ(134, controller.closeButton().frame().y);
  const Rect menu = controller.dropdown().frame();
  EXPECT_EQ(410 - 9, menu.maxX());
  EXPECT_EQ(0, menu.y);
  takeSent();
  // The second row, from the top, is the mute action.
  const Rect row = controller.dropdown().rowFrame(1);
  const Point at{menu.x + row.x + 5, menu.y + row.y + 5};
  controller.pointerPressed(at);
  controller.pointerReleased(at);
  EXPECT_EQ(
      std::vector<std::string>{
          R"({"channel":"mervane-toast:menu-action","payload":{"toastId":"r2","action":"mute"}})"},
      takeSent());
  EXPECT_FALSE(controller.current());
}

TEST_F(PanelControllerTest, ButtonsSendTheirMessages) {
  struct Case {
    std::string payload;
    std::function<Point(const MervaneToastPanelController&)> where;
    std::vector<std::string> expected;
  };
  const auto centre = [](Rect r, Point offset = {}) {
    return Point{offset.x + r.x + r.width / 2, offset.y + r.y + r.height / 2};
  };
  const auto cardPrimary = [&](const MervaneToastPanelController& c) {
    const auto l = c.cardView().layout();
    // The primary button's hit area is built from the pill's origin, the button's width and a
    // 46-point height. It is then shifted by the card's frame origin into content coordinates.
    return centre({l.ctaPill.x, l.ctaPill.y, l.primaryButton.width, 46},
                  {c.cardView().frame().x, c.cardView().frame().y});
  };
  // Takes a pointer to a member of the alert layout, so that one helper can aim at any alert part;
  // these frames are used without an offset.
  const auto alertPart = [&](Rect MervaneAlertCardView::Layout::*part) {
    return [=](const MervaneToastPanelController& c) {
      return centre(c.alertCardView().layout().*part);
    };
  };
  const auto secondary = [&](const MervaneToastPanelController& c) {
    return centre(*c.alertCardView().layout().secondaryButton);
  };
  const std::string overrun = R"({"toastId":"o","title":"T","subtitle":"S","variant":"overrun"})";
  const std::string summary =
      R"({"toastId":"a","title":"T","subtitle":"S","variant":"alert","kind":"summaryReady"})";
  const Case cases[] = {
      {reminder,
       cardPrimary,
       {R"({"channel":"mervane-toast:primary-action","payload":{"toastId":"r1"}})"}},
      {overrun,
       alertPart(&MervaneAlertCardView::Layout::primaryButton),
       {R"({"channel":"mervane-toast:primary-action","payload":{"toastId":"o"}})"}},
      {overrun,
       secondary,
       {R"({"channel":"mervane-toast:secondary-action","payload":{"toastId":"o"}})"}},
      {overrun,
       alertPart(&MervaneAlertCardView::Layout::closeButton),
       {R"({"channel":"mervane-toast:dismissed","payload":{"toastId":"o"}})"}},
      {summary,
       alertPart(&MervaneAlertCardView::Layout::closeButton),
       {R"({"channel":"mervane-toast:dismissed","payload":{"toastId":"a"}})"}},
      {summary,
       alertPart(&MervaneAlertCardView::Layout::primaryButton),
       {R"({"channel":"mervane-toast:primary-action","payload":{"toastId":"a"}})"}},
  };
  // Each case shows its toast and finishes the slide. It hovers and clicks at the chosen point,
  // expects exactly one message, and expects the toast to be gone.
  for (const auto& c : cases) {
    show(c.payload);
    host.finishAnimation();
    takeSent();
    const Point at = c.where(controller);
    controller.pointerMoved(at);
    EXPECT_TRUE(controller.wantsPointingHand()) << c.payload;
    controller.pointerPressed(at);
    controller.pointerReleased(at);
    EXPECT_EQ(c.expected, takeSent()) << c.payload;
    EXPECT_FALSE(controller.current());
  }
}

TEST_F(PanelControllerTest, CloseButtonShowsOnHoverAndDismisses) {
  show(reminder);
  host.finishAnimation();
  takeSent();
  // This point is where the close button sits at the card's top left. While it is hidden, a click
  // there sends nothing; it only reacts after `pointerEntered`.
  const Point x{10, 64};
  controller.pointerPressed(x);
  controller.pointerReleased(x);
  EXPECT_TRUE(takeSent().empty()) << "the hidden x button takes no clicks";
  controller.pointerEntered();
  controller.pointerMoved(x);
  EXPECT_EQ("Don't show again", controller.hoveredToolTip());
  controller.pointerMoved({100, 30});
  EXPECT_EQ("", controller.hoveredToolTip());
  controller.pointerPressed(x);
  // A press that is released over a different point sends nothing. The next press and release on
  // the button does dismiss.
  controller.pointerReleased({100, 30});
  EXPECT_TRUE(takeSent().empty()) << "releasing elsewhere cancels the press";
  controller.pointerPressed(x);
  controller.pointerReleased(x);
  EXPECT_EQ(std::vector<std::string>{dismissed}, takeSent());
}

TEST_F(PanelControllerTest, AlertsAndPersistentToastsNeverCountDown) {
  show(reminder);
  host.finishAnimation();
  // A persistent toast shown over a visible one restarts from the off-screen start frame. It
  // ignores its dismissMs, so no countdown runs and no progress fill is drawn.
  show(R"({"toastId":"p","title":"T","subtitle":"S","persistent":true,"dismissMs":1500})");
  EXPECT_FALSE(controller.isCountdownRunning());
  EXPECT_EQ((Rect{1284, 690, 410, 74}), host.frame) << "the new toast slides in again";
  host.finishAnimation();
  EXPECT_FALSE(controller.cardView().progressFill());
  show(R"({"toastId":"o","title":"T","subtitle":"S","variant":"overrun","dismissMs":1500})");
  // The 540 × 300 alert card uses the same margins: x = 1280 − 540 − 16 = 724, y = 770 − 300 − 6 =
  // 464.
  EXPECT_EQ((Rect{1280 - 540 - 16, 770 - 300 - 6, 540, 300}), host.animationTarget);
  host.finishAnimation();
  EXPECT_FALSE(controller.isCountdownRunning());
  host.run(30);
  // Each of the three shows sends one track message. Over 30 seconds nothing else is sent, neither
  // a dismissal nor an action.
  EXPECT_EQ(3u, takeSent().size()) << "three tracks and nothing else";
}

TEST_F(PanelControllerTest, HideDuringSlideInSendsNothingAndStartsNoCountdown) {
  show(reminder);
  takeSent();
  // A bridge hide during the slide-in turns the animation back to the start frame. It sends no
  // dismissal, and its completion orders the panel out rather than starting the countdown.
  controller.mervaneBridgeDidReceive({"mervane-toast:hide", std::nullopt});
  EXPECT_EQ((Rect{1284, 690, 410, 74}), host.animationTarget);
  host.finishAnimation();
  EXPECT_FALSE(host.visible);
  EXPECT_FALSE(controller.isCountdownRunning());
  host.run(5);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(PanelControllerTest, MenuOpenedDuringTheSlideInStillArrivesAndCountsDown) {
  show(reminder);
  // Opening the menu mid-slide retargets the animation to the grown frame. Closing the menu
  // afterwards shrinks the panel back to the 74-point toast, and the countdown still starts.
  controller.openDropdown();
  EXPECT_EQ((Rect{854, 690 - 46, 410, 120}), host.animationTarget)
      << "the slide goes on to the grown panel's place";
  host.finishAnimation();
  controller.pointerExited();
  EXPECT_EQ((Rect{854, 690, 410, 74}), host.frame);
  EXPECT_TRUE(controller.isCountdownRunning());
}

TEST_F(PanelControllerTest, BottomCenterAndNoScreen) {
  show(R"({"toastId":"b","title":"T","subtitle":"S","position":"bottomCenter"})");
  // Bottom centre: x = (1280 − 410) / 2 = 435. The target y is 6 above the bottom, and the start y
  // of −78 is 74 + 4 below it.
  EXPECT_EQ((Rect{435, -78, 410, 74}), host.frame);
  EXPECT_EQ((Rect{435, 6, 410, 74}), host.animationTarget);

  // Without a visible frame, the panel is resized around its current origin and shown without
  // animation. The countdown then starts at once, and `hide` orders the panel out directly.
  host.screen.reset();
  host.frame = {50, 60, 410, 74};
  show(R"({"toastId":"n","title":"T","subtitle":"S","variant":"overrun"})");
  EXPECT_EQ((Rect{50, 60, 540, 300}), host.frame) << "resized in place";
  EXPECT_FALSE(host.animationTarget);
  show(reminder);
  EXPECT_TRUE(controller.isCountdownRunning()) << "no slide-in to wait for";
  controller.hide(true);
  EXPECT_FALSE(host.visible);
}

TEST_F(PanelControllerTest, IgnoresIncompleteShowsAndUnknownChannels) {
  // A show without a subtitle, a show with no payload and an unknown channel are all ignored:
  // nothing is sent and the panel stays hidden.
  show(R"({"toastId":"x","title":"T"})");
  controller.mervaneBridgeDidReceive({"mervane-toast:show", std::nullopt});
  controller.mervaneBridgeDidReceive({"mervane-toast:other", BridgePayload{}});
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(host.visible);
  controller.emitPrimaryAndHide();
  EXPECT_TRUE(sent.empty()) << "no toast, no message";
}

}  // namespace
}  // namespace mervane::toast
