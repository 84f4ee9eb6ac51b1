// Drives the real MervaneToast over its pipes on a test X server: framing, ignored input,
// normalisation of "show" and the end of input.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Common/Testing/XvfbServer.h"
#include "testing/ToastSession.h"

namespace mervane::toast {
namespace {

using namespace std::chrono_literals;
using testing::showLine;
using testing::ToastSession;

// The first line the process writes after it starts; SetUp consumes it, so each test reads only
// the answers to its own messages.
const std::string requestState = R"({"channel":"mervane-toast:request-state"})";

// The line the process sends once a toast is on screen; a show without a variant is reported as
// "reminder".
std::string trackLine(const std::string& id, const std::string& variant) {
  return R"({"channel":"mervane-toast:track","payload":{"toastId":")" + id + R"(","variant":")" +
         variant + R"(","event":"native_toast_shown"}})";
}

class ToastProcessTest : public ::testing::Test {
 protected:
  // One X server serves every test in the suite; if it cannot start, SetUp skips each test with
  // the server's failure text.
  static void SetUpTestSuite() { server = new mervane::testing::XvfbServer(1280, 800); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server->display()) {
      GTEST_SKIP() << server->failure();
    }
    // Each test gets a fresh process on the shared display, so toasts from one test cannot carry
    // over to the next.
    toast = std::make_unique<ToastSession>(MERVANE_TOAST_PATH, *server->display());
    ASSERT_EQ(requestState, toast->nextLine());
  }

  static mervane::testing::XvfbServer* server;
  std::unique_ptr<ToastSession> toast;
};

mervane::testing::XvfbServer* ToastProcessTest::server = nullptr;

// A persistent toast never dismisses itself, so the only way out is the end of input, which must
// end the process quietly with status 0.
TEST_F(ToastProcessTest, EndOfInputExitsWithZeroWhileAToastIsVisible) {
  toast->send(showLine(R"("toastId":"t1","title":"Title","subtitle":"Sub","persistent":true)"));
  EXPECT_EQ(trackLine("t1", "reminder"), toast->nextLine());
  const auto result = toast->process().finish();
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("", result.err);
}

TEST_F(ToastProcessTest, SplitJoinedEmptyAndMalformedLines) {
  // Half a message, then a pause, so the process has to keep the partial line until its newline
  // arrives.
  toast->sendRaw(R"({"channel":"mervane-toast:show","payload":{"toastId":"a",)");
  std::this_thread::sleep_for(100ms);
  // The same write completes "a" and carries all of "b", so one read holds two lines; "a" is
  // accepted even with an empty subtitle.
  toast->sendRaw(R"("title":"T","subtitle":"","persistent":true}})"
                 "\n" +
                 showLine(R"("toastId":"b","title":"T","subtitle":"S","persistent":true)") + "\n");
  EXPECT_EQ(trackLine("a", "reminder"), toast->nextLine());
  EXPECT_EQ(trackLine("b", "reminder"), toast->nextLine());

  // A blank line, non-JSON, a show without a payload, a missing subtitle, a string dismissMs, a
  // numeric toastId, an unknown channel and a bare hide: none of them may produce output.
  const std::string ignored[] = {
      "",
      "   \t ",
      "not json",
      R"({"channel":"mervane-toast:show"})",
      showLine(R"("toastId":"c","title":"T")"),
      showLine(R"("toastId":"c","title":"T","subtitle":"S","dismissMs":"500")"),
      showLine(R"("toastId":7,"title":"T","subtitle":"S")"),
      R"({"channel":"mervane-toast:unknown","payload":{"toastId":"c"}})",
      R"({"channel":"mervane-toast:hide"})",
  };
  for (const auto& line : ignored) {
    toast->send(line);
  }
  toast->send(showLine(R"("toastId":"d","title":"T","subtitle":"S","persistent":true)"));
  // Output is in order, so if "d"'s track line comes next, nothing was written in answer to the
  // ignored lines.
  EXPECT_EQ(trackLine("d", "reminder"), toast->nextLine()) << "nothing answers the ignored lines";
  // No newline follows, so the process must neither show "e" nor report on it.
  toast->sendRaw(showLine(R"("toastId":"e","title":"T","subtitle":"S")"));
  EXPECT_EQ(std::nullopt, toast->nextLine(300ms)) << "an unterminated line waits";
  const auto result = toast->process().finish();
  EXPECT_EQ(0, result.exitCode);
  // At the end of input the unterminated "e" is dropped, not treated as a final line.
  EXPECT_EQ("", result.out) << "and is never processed";
}

TEST_F(ToastProcessTest, ShortDismissDelaysAreRaisedToTheFloor) {
  // 500 ms is under the floor, so the toast should still stay at least 1.5 s after its slide-in.
  toast->send(showLine(R"("toastId":"f","title":"T","subtitle":"S","dismissMs":500)"));
  EXPECT_EQ(trackLine("f", "reminder"), toast->nextLine());
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_EQ(R"({"channel":"mervane-toast:dismissed","payload":{"toastId":"f"}})",
            toast->nextLine(6s));
  // The countdown starts after the slide-in and lasts at least 1.5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 1500ms);
}

TEST_F(ToastProcessTest, OverrunVariantShowsTheAlertCardWhateverTheKind) {
  // The overrun variant wins over kind and dismissMs: the alert card is shown, and the 1500 ms
  // delay is not applied.
  toast->send(showLine(
      R"("toastId":"o","title":"T","subtitle":"S","variant":"overrun","kind":"summaryReady","dismissMs":1500)"));
  EXPECT_EQ(trackLine("o", "overrun"), toast->nextLine());
  EXPECT_EQ(std::nullopt, toast->nextLine(2500ms)) << "alert cards never dismiss on their own";
  // The hide has no payload yet removes the card without a dismissed line, so the next line must
  // be "p"'s track line with variant "alert".
  toast->send(R"({"channel":"mervane-toast:hide"})");
  toast->send(showLine(R"("toastId":"p","title":"T","subtitle":"S","variant":"alert")"));
  EXPECT_EQ(trackLine("p", "alert"), toast->nextLine()) << "hide sends no dismissed";
}

TEST(ToastProcessStartTest, WithoutADisplayExitsWithOne) {
  // Pointed at a display with no server, the program must fail with status 1 and name the display
  // in its error output.
  mervane::testing::ChildProcess toast({MERVANE_TOAST_PATH},
                                       {{"DISPLAY", ":65000"}, {"NO_AT_BRIDGE", "1"}});
  const auto result = toast.finish();
  EXPECT_EQ(1, result.exitCode);
  EXPECT_NE(std::string::npos, result.err.find("display")) << result.err;
}

}  // namespace
}  // namespace mervane::toast
