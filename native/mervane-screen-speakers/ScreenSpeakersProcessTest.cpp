// Runs the real MervaneScreenSpeakers binary: the self-test and the accessibility check without a
// desktop, then a Meet-like page in Chromium on a private X server, session bus and
// accessibility bus that the fixtures start and stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Common/Testing/ChildProcess.h"

namespace {

using mervane::testing::ChildProcess;
using mervane::testing::runProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Environment = std::map<std::string, std::string>;

// Prepends the MERVANE_SCREEN_SPEAKERS_PATH macro, so the result is a complete argv for runProcess
// or ChildProcess.
std::vector<std::string> watcher(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), MERVANE_SCREEN_SPEAKERS_PATH);
  return arguments;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // TMPDIR is used only when it is set and non-empty; otherwise the directory goes under /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/screen-speakers-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern becomes the created path; on failure path_
    // stays empty and the destructor removes nothing.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
      // The error_code overload collects failures in ignored, so a failed removal never throws out
      // of the destructor.
      fs::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses the shell's command -v, so executables on PATH and shell builtins both count; the name goes
// into the command unquoted.
bool programExists(const std::string& name) {
  return runProcess({"sh", "-c", "command -v " + name + " >/dev/null"}).exitCode == 0;
}

// A daemon whose own output goes nowhere; stopped with SIGTERM, then SIGKILL.
class Service {
 public:
  Service(const std::string& command, const Environment& environment)
      : process_(std::make_unique<ChildProcess>(
            std::vector<std::string>{"sh", "-c", "exec " + command + " >/dev/null 2>&1"},
            environment)) {}
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the third field of /proc/<pid>/stat, the process state. A missing file, meaning the
  // process was reaped, and state Z, meaning it exited but is not yet reaped, both count as not
  // running.
  bool running() const {
    std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return stat && state != "Z";
  }
  // Repeat calls do nothing because process_ is null after the first one, which is what keeps the
  // destructor's call harmless after an explicit stop.
  void stop() {
    if (process_) {
      process_->kill(SIGTERM);
      process_->finish(3s);
      process_.reset();
    }
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
  // The condition is checked before the deadline on every round, so a condition that is already
  // true returns at once even with a zero timeout; otherwise it polls every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A session bus with the accessibility bus behind it, accessibility switched on or off.
class AccessibilitySession {
 public:
  // Empty when the session could not be started.
  std::string start(const TempDir& dir, const Environment& base) {
    // Every variable the daemons and the watcher see comes from base plus the overrides below;
    // environment() hands this same map to the child processes.
    environment_ = base;
    // The launcher puts its bus socket under these; keep it apart from any other session.
    environment_["HOME"] = dir.path();
    environment_["XDG_CACHE_HOME"] = dir.path() + "/cache";
    environment_["XDG_RUNTIME_DIR"] = dir.path();
    // The bus address names a socket file in the temporary directory, so the file's appearance is
    // how start knows the daemon is listening.
    const std::string socket = dir.path() + "/session-bus";
    environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket;
    bus_ = std::make_unique<Service>("dbus-daemon --session --nofork --address=unix:path=" + socket,
                                     environment_);
    if (!waitFor([&] { return fs::exists(socket); }, 5s)) {
      return "the session bus did not start";
    }
    launcher_ = std::make_unique<Service>("/usr/libexec/at-spi-bus-launcher --launch-immediately",
                                          environment_);
    // The launcher counts as ready once the session bus knows an owner for org.a11y.Bus; until
    // then GetNameOwner fails, send returns false and waitFor tries again.
    if (!waitFor(
            [&] {
              return send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.GetNameOwner string:org.a11y.Bus");
            },
            5s)) {
      return "the accessibility bus launcher did not start";
    }
    // An empty string means success; every failure is a message that the callers prefix or assert
    // on.
    return "";
  }
  // Sets the IsEnabled property of org.a11y.Status on the launcher through the session bus; the
  // result is whether dbus-send exited with 0.
  bool setEnabled(bool on) {
    return send("org.a11y.Bus", "/org/a11y/bus",
                "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                "variant:boolean:" +
                    std::string(on ? "true" : "false"));
  }
  const Environment& environment() const { return environment_; }
  // The launcher is stopped first, then the bus it talks through; destroying each Service stops
  // its daemon.
  void stop() {
    launcher_.reset();
    bus_.reset();
  }

 private:
  // Reply output and errors are discarded, so only the exit code of dbus-send reaches the caller;
  // the pieces are joined into one shell command without quoting.
  bool send(const std::string& destination, const std::string& path, const std::string& call) {
    return runProcess({"sh", "-c",
                       "dbus-send --session --print-reply --dest=" + destination + " " + path +
                           " " + call + " >/dev/null 2>&1"},
                      {}, environment_)
               .exitCode == 0;
  }

  Environment environment_;
  std::unique_ptr<Service> bus_;
  std::unique_ptr<Service> launcher_;
};

// A bus address that points at nothing and an empty DISPLAY show that the self-test needs neither.
TEST(ScreenSpeakersProcessTest, SelftestNeedsNoAccessibility) {
  const auto result =
      runProcess(watcher({"--json", "--selftest"}), {},
                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"DISPLAY", ""}});
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ("selftest ok\n", result.out);
}

// With no reachable session bus and an empty AT_SPI_BUS_ADDRESS, JSON mode must exit 1 after
// exactly one error line.
TEST(ScreenSpeakersProcessTest, WithoutAnAccessibilityBusJsonModeReportsNotTrusted) {
  const auto result = runProcess(
      watcher({"--json"}), {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"AT_SPI_BUS_ADDRESS", ""}});
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("{\"type\":\"error\",\"error\":\"accessibility-not-trusted\"}\n", result.out);
}

TEST(ScreenSpeakersProcessTest, AccessibilitySwitchedOffIsMissingPermissionUntilSwitchedOn) {
  if (!programExists("dbus-daemon") || !programExists("dbus-send") ||
      !fs::exists("/usr/libexec/at-spi-bus-launcher")) {
    GTEST_SKIP() << "dbus-daemon, dbus-send or at-spi-bus-launcher is not installed";
  }
  TempDir dir;
  AccessibilitySession session;
  // DISPLAY and AT_SPI_BUS_ADDRESS are empty, so the only route to an accessibility bus is through
  // this session's bus.
  const auto failure = session.start(dir, {{"DISPLAY", ""}, {"AT_SPI_BUS_ADDRESS", ""}});
  ASSERT_EQ("", failure);
  // Accessibility is switched off first, so both modes below see the permission as missing.
  ASSERT_TRUE(session.setEnabled(false));

  const auto json = runProcess(watcher({"--json"}), {}, session.environment());
  EXPECT_EQ(1, json.exitCode);
  EXPECT_EQ("{\"type\":\"error\",\"error\":\"accessibility-not-trusted\"}\n", json.out);

  // Human mode without a terminal asks nothing and changes nothing.
  const auto human = runProcess(watcher({}), "y\n", session.environment());
  EXPECT_EQ(1, human.exitCode);
  EXPECT_TRUE(human.out.starts_with(
      "Accessibility permission missing — grant it to your terminal in System Settings → Privacy "
      "& Security → Accessibility, then rerun.\nAccessibility is switched off for this session"))
      << human.out;
  // JSON mode still fails after the human run, which shows that the human run answered no prompt
  // and left accessibility off.
  EXPECT_EQ(1, runProcess(watcher({"--json"}), {}, session.environment()).exitCode);

  if (!programExists("script")) {
    GTEST_SKIP() << "script (util-linux) is not installed, so no terminal can be offered";
  }
  // On a terminal the human mode offers to switch accessibility on, then goes on.
  const auto offered = runProcess(
      {"script", "-qec", std::string(MERVANE_SCREEN_SPEAKERS_PATH) + " --dump", "/dev/null"}, "y\n",
      session.environment());
  EXPECT_EQ(0, offered.exitCode) << offered.out;
  EXPECT_NE(std::string::npos,
            offered.out.find("Accessibility is switched off for this session. Switch it on "
                             "now? [y/N]"))
      << offered.out;
  EXPECT_NE(std::string::npos, offered.out.find("Accessibility switched on;")) << offered.out;
  // A later JSON dump succeeds, which proves the human run really switched accessibility on for
  // the session.
  const auto dump = runProcess(watcher({"--json", "--dump"}), {}, session.environment());
  EXPECT_EQ(0, dump.exitCode);
  EXPECT_EQ("", dump.out);  // switched on; no meeting windows on this bus
}

// Chromium showing a Meet-like call on a private display and accessibility bus.
class MeetCallTest : public ::testing::Test {
 protected:
  // The desktop is started once per suite; on failure the reason is printed and kept, and SetUp
  // skips every test with that reason.
  static void SetUpTestSuite() {
    skipReason_ = startDesktop();
    if (!skipReason_.empty()) {
      std::cout << "[ SKIPPED  ] MeetCallTest: " << skipReason_ << std::endl;
    }
  }
  // Teardown stops the browser, then the buses, then Xvfb, and finally removes the directory they
  // all used.
  static void TearDownTestSuite() {
    browser_.reset();
    session_.reset();
    display_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (!skipReason_.empty()) {
      GTEST_SKIP() << skipReason_;
    }
  }

  static std::string startDesktop();

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<Service> display_;
  static std::unique_ptr<AccessibilitySession> session_;
  static std::unique_ptr<Service> browser_;
  static std::string skipReason_;
};

std::unique_ptr<TempDir> MeetCallTest::dir_;
std::unique_ptr<Service> MeetCallTest::display_;
std::unique_ptr<AccessibilitySession> MeetCallTest::session_;
std::unique_ptr<Service> MeetCallTest::browser_;
std::string MeetCallTest::skipReason_;

std::string MeetCallTest::startDesktop() {
  for (const char* program : {"Xvfb", "dbus-daemon", "dbus-send", "chromium"}) {
    if (!programExists(program)) {
      return std::string(program) + " is not installed, so the browser cannot start here";
    }
  }
  dir_ = std::make_unique<TempDir>();
  const std::string home = dir_->path();
  const std::string displayFile = home + "/display";
  // -displayfd 3 makes Xvfb pick a free display and write its number to descriptor 3, which the
  // shell redirects into displayFile.
  display_ = std::make_unique<Service>(
      "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>" + displayFile, Environment{});
  std::string displayNumber;
  // The wait goes on while the file is absent or does not yet hold a number.
  if (!waitFor(
          [&] {
            std::ifstream file(displayFile);
            return static_cast<bool>(file >> displayNumber);
          },
          10s)) {
    return "Xvfb did not start, so the browser cannot start here";
  }
  session_ = std::make_unique<AccessibilitySession>();
  // XDG_CONFIG_HOME points into the temporary directory, so the browser's settings stay there as
  // well.
  const Environment desktop = {{"DISPLAY", ":" + displayNumber},
                               {"XDG_CONFIG_HOME", home + "/config"},
                               {"AT_SPI_BUS_ADDRESS", ""}};
  if (const auto failure = session_->start(*dir_, desktop); !failure.empty()) {
    return failure + ", so the browser cannot be read here";
  }
  if (!session_->setEnabled(true)) {
    return "accessibility could not be switched on for the test session";
  }
  auto browserEnvironment = session_->environment();
  // Only the browser gets ACCESSIBILITY_ENABLED=1; the watcher runs with the plain session
  // environment.
  browserEnvironment["ACCESSIBILITY_ENABLED"] = "1";
  browser_ = std::make_unique<Service>(
      "chromium --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --disable-breakpad --user-data-dir=" +
          home + "/profile file://" MERVANE_MEET_PAGE,
      browserEnvironment);
  // After a fixed one-second pause, a browser that already exited is either gone or a zombie, and
  // running() reports both as false.
  std::this_thread::sleep_for(1s);
  if (!browser_->running()) {
    return "Chromium exited right after starting on this machine";
  }
  return "";
}

TEST_F(MeetCallTest, DumpPrintsTheCallPageTree) {
  // The browser publishes the page a moment after its window; a dump that came too early is
  // taken again.
  auto result = runProcess(watcher({"--dump"}), {}, session_->environment());
  // At most four dumps in all, stopping at the first one that contains the page's document node.
  for (int attempt = 1; attempt < 4 && result.out.find("document web") == std::string::npos;
       ++attempt) {
    result = runProcess(watcher({"--dump"}), {}, session_->environment());
  }
  EXPECT_EQ(0, result.exitCode);
  const auto& out = result.out;
  // The dump opens with a header that names the application key and the window title.
  EXPECT_TRUE(out.starts_with("=== meet: Weekly sync (abc-defg-hij) - Chromium ===\n")) << out;
  // Each expected piece is either a role followed by quoted text or a class list written with a
  // leading dot, as in " .XEazBc".
  for (const char* expected :
       {"push button \"More options for Alice Smith\"", "static \"Bob Jones\"", " .XEazBc\n",
        "image \"Audio level\" .DYfzY", "document web \"Weekly sync (abc-defg-hij)\""}) {
    EXPECT_NE(std::string::npos, out.find(expected)) << expected << "\n" << out;
  }
}

TEST_F(MeetCallTest, JsonModeReportsTheSpeakersAsTheyToggle) {
  // The watcher runs as a long-lived child, and its first line must be the ready message within 5
  // s.
  ChildProcess watch(watcher({"--json"}), session_->environment());
  ASSERT_EQ("{\"type\":\"ready\"}", watch.readLine(5s));
  const std::string alice = "{\"type\":\"speakers\",\"names\":[\"Alice Smith\"]}";
  const std::string bob = "{\"type\":\"speakers\",\"names\":[\"Bob Jones\"]}";
  const std::string nobody = "{\"type\":\"speakers\",\"names\":[]}";
  std::vector<std::string> lines;
  // One overall 20 s deadline; each read waits only for whatever time remains of it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The page talks in turns: Alice, nobody, Bob, nobody, each for 2.5 s.
  while (std::chrono::steady_clock::now() < deadline &&
         !(std::ranges::count(lines, alice) > 0 && std::ranges::count(lines, bob) > 0)) {
    // readLine yields nothing on timeout or at the end of output, which ends the loop early.
    const auto line = watch.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) {
      break;
    }
    lines.push_back(*line);
  }
  // The watcher is stopped before the assertions so that a failing check cannot leave it running.
  watch.kill(SIGTERM);
  watch.finish(3s);
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(std::ranges::count(lines, alice), 0);
  EXPECT_GT(std::ranges::count(lines, bob), 0);
  // Every line must be one of the three states, and no two consecutive lines may match, so JSON
  // mode writes a line only on a change.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] == alice || lines[i] == bob || lines[i] == nobody) << lines[i];
    if (i > 0) {
      EXPECT_NE(lines[i - 1], lines[i]) << "repeated without a change";
    }
  }
}

}  // namespace
