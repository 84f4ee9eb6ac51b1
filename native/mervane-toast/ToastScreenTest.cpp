// The panel on a test X server, driven like a user with xdotool and checked on the screen's pixels:
// placement, hover pause, the buttons, the menu and the countdown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "Common/Testing/XvfbServer.h"
#include "MervaneToastCardView.h"
#include "MervaneToastDropdownView.h"
#include "testing/ToastSession.h"
#include "testing/X11Screen.h"

namespace mervane::toast {
namespace {

using namespace std::chrono_literals;
using testing::pixelOf;
using testing::showLine;
using testing::ToastSession;
using testing::X11Screen;

constexpr int screenWidth = 800;
constexpr int screenHeight = 600;
// The standard toast's panel at the top right: 410 × 74 at 16 from the right and 6 from the top;
// the card sits in its lower-right 400 × 64.
constexpr int panelX = screenWidth - 410 - 16;
constexpr int panelY = 6;
constexpr int cardX = panelX + 10;
constexpr int cardY = panelY + 10;

const auto cardBackground = pixelOf(0.941, 0.933, 0.914);

class ToastScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new mervane::testing::XvfbServer(screenWidth, screenHeight);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server->display()) {
      GTEST_SKIP() << server->failure();
    }
    if (!mervane::testing::programOnPath("xdotool")) {
      GTEST_SKIP() << "xdotool is not installed (package xdotool)";
    }
    screen = std::make_unique<X11Screen>(*server->display());
    ASSERT_TRUE(screen->isOpen());
    pointer(10, screenHeight - 20);
    toast = std::make_unique<ToastSession>(MERVANE_TOAST_PATH, *server->display());
    ASSERT_EQ(R"({"channel":"mervane-toast:request-state"})", toast->nextLine());
  }
  void TearDown() override {
    if (HasFailure() && toast) {
      const auto result = toast->process().finish(std::chrono::seconds(2));
      std::cout << "MervaneToast exit status " << result.exitCode << ", standard error:\n"
                << result.err << "\n";
    }
  }

  void run(std::vector<std::string> argv) {
    const auto result = mervane::testing::runProcess(argv, "", {{"DISPLAY", *server->display()}});
    ASSERT_EQ(0, result.exitCode) << argv[0] << ": " << result.err;
  }
  void pointer(int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  }
  void click(int x, int y) {
    pointer(x, y);
    // Let the panel see the pointer arrive before the press.
    std::this_thread::sleep_for(100ms);
    run({"xdotool", "click", "1"});
  }
  // Looks at the screen until the pixel shows `colour` (or the time is up).
  bool waitForColour(int x, int y, testing::Pixel colour) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen->at(x, y).distance(colour) <= 3) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the panel stands at `frame` (or the time is up).
  bool waitForPanel(std::optional<X11Screen::Frame> frame) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen->visibleWindow("MervaneToast") == frame) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Shows a standard toast and waits until its slide-in has ended.
  void showAndWait(const std::string& members) {
    toast->send(showLine(members));
    ASSERT_TRUE(toast->nextLine());
    ASSERT_TRUE(waitForPanel(X11Screen::Frame{panelX, panelY, 410, 74}));
  }
  // Centre of the primary button on screen, from the card's layout.
  Point primaryButtonCentre(const std::string& label) {
    const Typesetter typesetter;
    MervaneToastCardView card(typesetter);
    card.apply("T", "S", "", "reminder", "", "", label);
    const auto l = card.layout();
    return {cardX + l.ctaPill.x + l.primaryButton.width / 2, cardY + 64 - l.ctaPill.y - 23};
  }

  static mervane::testing::XvfbServer* server;
  std::unique_ptr<ToastSession> toast;
  std::unique_ptr<X11Screen> screen;
};

mervane::testing::XvfbServer* ToastScreenTest::server = nullptr;

const std::string dismissedLine(const std::string& id) {
  return R"({"channel":"mervane-toast:dismissed","payload":{"toastId":")" + id + "\"}}";
}

TEST_F(ToastScreenTest, AppearsAtTheTopRightAndDismissesItself) {
  showAndWait(R"("toastId":"a","title":"weekly update","subtitle":"In 2 min","dismissMs":1500)");
  const X11Screen& s = *screen;
  EXPECT_LE(s.at(cardX + 6, cardY + 32).distance(cardBackground), 3) << "left edge";
  EXPECT_LE(s.at(cardX + 395, cardY + 32).distance(cardBackground), 3) << "right edge";
  EXPECT_LE(s.at(cardX + 200, cardY + 61).distance(cardBackground), 3) << "bottom edge";
  EXPECT_EQ(0, s.at(cardX + 402, cardY + 32).distance({})) << "nothing right of the card";
  EXPECT_EQ(0, s.at(cardX + 200, cardY + 66).distance({})) << "nothing below the card";
  EXPECT_EQ(0, s.at(cardX + 200, cardY - 3).distance({})) << "nothing above the card";
  EXPECT_EQ(dismissedLine("a"), toast->nextLine(5s));
  EXPECT_TRUE(waitForPanel(std::nullopt)) << "slid out and gone";
  EXPECT_EQ(0, s.at(cardX + 395, cardY + 32).distance({}));
}

TEST_F(ToastScreenTest, HoverPausesTheCountdownAndShowsTheCloseButton) {
  showAndWait(R"("toastId":"h","title":"weekly update","subtitle":"In 2 min","dismissMs":1500)");
  pointer(cardX + 100, cardY + 40);
  EXPECT_TRUE(waitForColour(cardX - 6, cardY, pixelOf(1, 1, 1))) << "the x button appears";
  EXPECT_EQ(std::nullopt, toast->nextLine(2500ms)) << "paused while hovered";
  pointer(300, 500);
  EXPECT_EQ(dismissedLine("h"), toast->nextLine(5s));
}

TEST_F(ToastScreenTest, ButtonsAndMenuRowsSendTheirMessages) {
  const auto primary = primaryButtonCentre("");
  showAndWait(R"("toastId":"p","title":"T","subtitle":"S","persistent":true)");
  click(static_cast<int>(primary.x), static_cast<int>(primary.y));
  EXPECT_EQ(R"({"channel":"mervane-toast:primary-action","payload":{"toastId":"p"}})",
            toast->nextLine(3s));

  showAndWait(R"("toastId":"x","title":"T","subtitle":"S","persistent":true)");
  pointer(cardX + 100, cardY + 40);
  ASSERT_TRUE(waitForColour(cardX - 6, cardY, pixelOf(1, 1, 1)));
  click(cardX, cardY);
  EXPECT_EQ(dismissedLine("x"), toast->nextLine(3s));

  const Typesetter typesetter;
  MervaneToastDropdownView menu(typesetter);
  menu.setItems({"Change Notification Settings", "Turn off notifications for Cal"});
  const double menuWidth = menu.preferredWidth();
  for (const auto& [row, action] :
       std::vector<std::pair<int, std::string>>{{0, "settings"}, {1, "mute"}}) {
    showAndWait(R"("toastId":"m","title":"T","subtitle":"S","persistent":true,"muteLabel":"Cal")");
    // The chevron is the last 30 points of the pill, which ends 9 points inside the card.
    click(cardX + 400 - 9 - 15, cardY + 32);
    // The menu's right edge is 9 points inside the card's; rows start 3 points below the
    // menu's top, which lies 4 points below the card. The point is in a row's left padding.
    const int rowY = cardY + 64 + 4 + 3 + 34 * row + 16;
    const int rowX = cardX + 400 - 9 - static_cast<int>(menuWidth) + 8;
    ASSERT_TRUE(waitForColour(rowX, rowY, cardBackground));
    // Passing through the gap between card and menu keeps the pointer on the toast.
    pointer(rowX, cardY + 64 + 2);
    std::this_thread::sleep_for(150ms);
    click(rowX, rowY);
    EXPECT_EQ(R"({"channel":"mervane-toast:menu-action","payload":{"toastId":"m","action":")" +
                  action + "\"}}",
              toast->nextLine(3s));
  }
}

TEST_F(ToastScreenTest, StaysAboveWindowsOpenedOverIt) {
  showAndWait(R"("toastId":"s","title":"T","subtitle":"S","persistent":true)");
  screen->cover({panelX - 20, 0, 460, 120});
  EXPECT_TRUE(waitForColour(cardX + 6, cardY + 32, cardBackground));
  EXPECT_LE(screen->at(panelX - 10, 60).distance(pixelOf(1, 1, 1)), 3) << "the cover is mapped";
}

TEST_F(ToastScreenTest, OverrunCardAtTheBottomCentre) {
  toast->send(showLine(
      R"("toastId":"o","title":"Recording stopped","subtitle":"S","variant":"overrun","position":"bottomCenter")"));
  ASSERT_TRUE(toast->nextLine());
  const int left = (screenWidth - 540) / 2;
  const int top = screenHeight - 6 - 300;
  ASSERT_TRUE(waitForPanel(X11Screen::Frame{left, top, 540, 300}));
  // The badge is a capsule 24 points in and 22 down from the card's top-left corner.
  EXPECT_TRUE(waitForColour(left + 30, top + 36, pixelOf(0.851, 0.541, 0.0)));
  EXPECT_LE(screen->at(left + 4, top + 150).distance(pixelOf(0.992, 0.973, 0.945)), 3);
  EXPECT_EQ(0, screen->at(left + 270, top + 303).distance({})) << "6 points above the bottom";
  // The secondary button: (186, 20, 112, 44) from the card's bottom-left corner.
  click(left + 186 + 56, top + 300 - 20 - 22);
  EXPECT_EQ(R"({"channel":"mervane-toast:secondary-action","payload":{"toastId":"o"}})",
            toast->nextLine(3s));
}

}  // namespace
}  // namespace mervane::toast
