// Runs MervaneMicListener against a private PulseAudio daemon (null sink and sources, no
// hardware) and drives it with real recording and playback clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "Common/Testing/ChildProcess.h"

namespace {

using mervane::testing::ChildProcess;
using mervane::testing::runProcess;
using namespace std::chrono_literals;

// Uses the shell's `command -v`, so exit status 0 means the program is found on PATH.
bool onPath(const std::string& program) {
  return runProcess({"sh", "-c", "command -v " + program}).exitCode == 0;
}

class MicListenerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("pulseaudio") || !onPath("parecord") || !onPath("pactl")) {
      GTEST_SKIP() << "pulseaudio, parecord or pactl is not installed";
    }
    char pattern[] = "/tmp/mic-listener-test-XXXXXX";
    // mkdtemp fills the XXXXXX in place, so afterwards pattern holds the created folder's path.
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    home_ = pattern;
    std::filesystem::create_directories(home_ / "run");
    // HOME and XDG_RUNTIME_DIR point into the scratch folder, so the daemon, listener and clients
    // find one private server socket. PULSE_PROP starts empty and startClient overrides it for
    // named clients.
    environment_ = {{"HOME", home_.string()},
                    {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                    {"PULSE_PROP", ""}};
  }

  void TearDown() override {
    clients_.clear();
    listener_.reset();
    daemon_.reset();
    if (!home_.empty()) {
      std::filesystem::remove_all(home_);
    }
  }

  // A daemon with one null sink ("speaker") and, when asked, null sources "mic" and "mic2".
  void startDaemon(bool withSources = true) {
    // -n skips the default configuration, so only the listed modules load. The idle-time and exit
    // flags keep the daemon running between clients, and anonymous auth lets clients connect
    // without a cookie.
    std::vector<std::string> argv = {"pulseaudio",  "--daemonize=no",
                                     "--system=no", "--exit-idle-time=-1",
                                     "-n",          "--disallow-exit",
                                     "-L",          "module-native-protocol-unix auth-anonymous=1",
                                     "-L",          "module-null-sink sink_name=speaker"};
    if (withSources) {
      argv.insert(argv.end(), {"-L", "module-null-source source_name=mic", "-L",
                               "module-null-source source_name=mic2"});
    }
    argv.insert(argv.end(), {"-L", "module-suspend-on-idle"});
    daemon_ = std::make_unique<ChildProcess>(argv, environment_);
    // Asks `pactl info` up to 100 times, 50 ms apart (about five seconds), until the server
    // answers.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (pactl({"info"}) == 0) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the test's PulseAudio daemon did not start";
  }

  int pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, "", environment_).exitCode;
  }

  void startListener() {
    listener_ = std::make_unique<ChildProcess>(std::vector<std::string>{MERVANE_MIC_LISTENER_PATH},
                                               environment_);
  }

  // Starts a client; `applicationId` sets the stream's application.id.
  ChildProcess& startClient(std::vector<std::string> argv, const std::string& applicationId = "") {
    auto environment = environment_;
    if (!applicationId.empty()) {
      // PulseAudio clients read extra stream properties from PULSE_PROP, which is how a client
      // gets its application.id.
      environment["PULSE_PROP"] = "application.id=" + applicationId;
    }
    clients_.push_back(std::make_unique<ChildProcess>(argv, environment));
    return *clients_.back();
  }

  ChildProcess& record(const std::string& source, const std::string& applicationId = "") {
    return startClient({"parecord", "-d", source, "/dev/null"}, applicationId);
  }

  // Reads lines until `expected` arrives; intermediate states are allowed.
  void expectEventually(const std::string& expected, std::chrono::milliseconds timeout = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> seen;
    // Each read waits only until the shared deadline. A missing line ends the wait as a failure
    // that lists every other line seen.
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = listener_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) {
        break;
      }
      if (*line == expected) {
        return;
      }
      seen.push_back(*line);
    }
    std::string lines;
    for (const auto& s : seen)
      lines += s + "; ";
    FAIL() << "never saw \"" << expected << "\"; saw: " << lines;
  }

  // Signal 0 tests only that the process still exists.
  bool listenerAlive() const { return ::kill(listener_->pid(), 0) == 0; }

  std::filesystem::path home_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> listener_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

TEST_F(MicListenerProcessTest, ReportsRecordersAndPlayersByNameAndOnlyOnChange) {
  startDaemon();
  startListener();
  EXPECT_EQ("mic:idle", listener_->readLine());

  record("mic");
  // With no application id set, the recorder is expected to be named by its binary, pacat.
  EXPECT_EQ("mic:active:in=pacat|out=", listener_->readLine());
  record("mic", "com.example.meet");
  // Other lines may arrive while the second stream starts up, so this waits for the final state.
  expectEventually("mic:active:in=com.example.meet,pacat|out=");
  startClient({"pacat", "--playback", "-d", "speaker", "/dev/zero"}, "org.example.player");
  expectEventually("mic:active:in=com.example.meet,pacat|out=org.example.player");

  // Several polls pass without a change: nothing is repeated.
  EXPECT_FALSE(listener_->readLine(2500ms));

  clients_.clear();
  expectEventually("mic:idle");
}

TEST_F(MicListenerProcessTest, FollowsTheDefaultSourceAndSurvivesADaemonRestart) {
  startDaemon();
  startListener();
  EXPECT_EQ("mic:idle", listener_->readLine());
  // A stream the server may not move stays on "mic" when the default becomes the idle "mic2".
  startClient({PINNED_RECORDER_PATH, "mic"});
  EXPECT_EQ("mic:active:in=PinnedRecorder|out=", listener_->readLine());
  ASSERT_EQ(0, pactl({"set-default-source", "mic2"}));
  // The listener follows the new default, mic2, where nothing records, so it reports idle although
  // the pinned stream still runs on mic.
  expectEventually("mic:idle");
  clients_.clear();

  ASSERT_EQ(0, pactl({"set-default-source", "mic"}));
  record("mic");
  expectEventually("mic:active:in=pacat|out=");
  clients_.clear();
  // SIGKILL gives the daemon no chance to close its connections, so the listener sees the server
  // vanish.
  daemon_->kill(SIGKILL);
  daemon_.reset();
  expectEventually("mic:idle");
  // The 0.25 and 0.75 s reconnect attempts fall inside this wait and find no server; the listener
  // must survive them.
  std::this_thread::sleep_for(1350ms);
  EXPECT_TRUE(listenerAlive());

  // Reconnect attempts come 0.25, 0.75, 1.75 and 3.75 s after the loss, so a server back after
  // about one and a half seconds is found well within the next three seconds.
  startDaemon();
  record("mic", "com.example.meet");
  // The 3 s limit tests the reconnect schedule rather than accepting any eventual recovery.
  expectEventually("mic:active:in=com.example.meet|out=", 3s);
  EXPECT_TRUE(listenerAlive());
}

TEST_F(MicListenerProcessTest, NoServerOrOnlyAMonitorSourceMeansNoDevice) {
  startListener();
  auto result = listener_->finish();
  // With no server at all, the listener exits on its own, printing a single no-device line.
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("mic:error:no-device\n", result.out);

  // Without the null sources, the only source left is the speaker sink's monitor, which must also
  // count as no device.
  startDaemon(false);
  startListener();
  result = listener_->finish();
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("mic:error:no-device\n", result.out);
}

}  // namespace
