// Runs the real MervaneSpeechAnalyzer and checks the protocol's events, their order and the exit
// status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BridgeProcess.h"
#include "Common/Testing/ChildProcess.h"
#include "SpeechTestSupport.h"

namespace {

using mervane::speech::testing::BridgeClient;
using mervane::speech::testing::defaultModelInstalled;
using mervane::speech::testing::silence;
using mervane::testing::runProcess;
using nlohmann::json;

// The last line of every run whose input ends before any terminal event was sent.
const std::string kCancelled = "{\"type\":\"cancelled\"}\n";

// emplace leaves a caller's LC_ALL in place and otherwise selects the US English locale.
mervane::testing::ProcessResult runBridge(const std::string& input,
                                          std::map<std::string, std::string> environment = {}) {
  environment.emplace("LC_ALL", "en_US.UTF-8");
  return runProcess({MERVANE_SPEECH_ANALYZER_PATH}, input, environment);
}

// A model folder whose files are present but empty: installed as far as the catalog sees, and
// impossible for the recogniser to load.
class BrokenModelRoot {
 public:
  // The process id and the object's address make the folder unique, so concurrent runs do not
  // share it.
  BrokenModelRoot() {
    root_ = std::filesystem::temp_directory_path() /
            ("speech-model-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(root_ / "en-us" / "en-us");
    std::ofstream(root_ / "en-us" / "en-us.lm.bin");
    std::ofstream(root_ / "en-us" / "cmudict-en-us.dict");
  }
  ~BrokenModelRoot() { std::filesystem::remove_all(root_); }
  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// Each case runs its own process with one line and then end of input, and expects the line's
// event, if any, followed by cancelled. Blank or whitespace-only lines give nothing; unparsable or
// mistyped payloads give the invalid-payload error; an unknown type is echoed with '/' and '"'
// escaped. Extra fields and a null audio payload are ignored, and audio with no stream is dropped.
TEST(SpeechBridgeProcessTest, EachLineGetsItsEventAndTheEndOfInputCancelsOnce) {
  struct Case {
    std::string line;
    std::string event;  // empty: the line produces nothing
  };
  const std::string invalid =
      "{\"type\":\"error\",\"message\":\"Invalid Apple Speech command payload.\"}\n";
  const Case cases[] = {
      {"", ""},
      {" \t \r", ""},
      {"{}", invalid},
      {"not json", invalid},
      {"[\"start-stream\"]", invalid},
      {R"({"type":7})", invalid},
      {R"({"type":"append-audio","audioBase64":12})", invalid},
      {R"({"type":"append-audio","sampleRate":"fast"})", invalid},
      {R"({"type":"Start-Stream"})",
       "{\"type\":\"error\",\"message\":\"Unknown Apple Speech command: Start-Stream\"}\n"},
      {R"({"type":"a/b \"c\""})",
       "{\"type\":\"error\",\"message\":\"Unknown Apple Speech command: a\\/b \\\"c\\\"\"}\n"},
      {R"(  {"type":"append-audio","audioBase64":null,"sampleRate":48000,"other":[1]}  )", ""},
      {R"({"type":"append-audio","audioBase64":"AAAAAA=="})", ""},
  };
  for (const auto& c : cases) {
    const auto result = runBridge(c.line + "\n");
    EXPECT_EQ(0, result.exitCode) << c.line;
    // Every case ends with cancelled, since neither an error nor a dropped command is a terminal
    // event.
    EXPECT_EQ(c.event + kCancelled, result.out) << c.line;
    EXPECT_EQ("", result.err) << c.line;
  }
}

// Peak resident memory of a running process, in bytes.
std::int64_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::stoll(line.substr(6)) * 1024;
    }
  }
  return -1;
}

// A command followed by 64 times the line limit of spaces is one line, so it is rejected as a
// whole and the cancel never runs; the stop on the next line then reports stopped, showing the
// bridge keeps working. A peak under 24 times the limit shows the long line was never held whole.
TEST(SpeechBridgeProcessTest, AnOverLongLineIsAnInvalidCommandAndNeverHeldWhole) {
  mervane::testing::ChildProcess bridge({MERVANE_SPEECH_ANALYZER_PATH});
  // A valid command padded to 64 times the line limit, sent in pieces. The bound on the peak leaves
  // room for sanitizer builds, whose resident size is larger, yet is far below the line's size.
  const std::string piece(1 << 20, ' ');
  ASSERT_TRUE(bridge.write(R"({"type":"cancel-stream"})"));
  for (std::size_t sent = 0; sent < 64 * mervane::speech::kMaxCommandLineBytes;
       sent += piece.size()) {
    ASSERT_TRUE(bridge.write(piece));
  }
  // The newline ends the padded line and the stop follows on a line of its own.
  ASSERT_TRUE(bridge.write("\n{\"type\":\"stop-stream\"}\n"));
  EXPECT_EQ(R"({"type":"error","message":"Invalid Apple Speech command payload."})",
            bridge.readLine().value_or("none"));
  EXPECT_EQ(R"({"type":"stopped","text":""})", bridge.readLine().value_or("none"));
  const std::int64_t peak = peakResidentBytes(bridge.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, std::int64_t{24} * mervane::speech::kMaxCommandLineBytes) << "peak " << peak;
  const auto result = bridge.finish();
  EXPECT_EQ(0, result.exitCode);
}

TEST(SpeechBridgeProcessTest, AnUnterminatedLastLineIsStillACommand) {
  // Without a final newline the stop still runs, and its stopped is the only event: end of input
  // adds no cancelled after a terminal event.
  EXPECT_EQ("{\"type\":\"stopped\",\"text\":\"\"}\n", runBridge(R"({"type":"stop-stream"})").out);
}

// With no stream, the first of cancel and stop sends its event and every later one does nothing,
// including the cancel at end of input; a stop after a cancel is silent because finishStop sees
// the terminal event sent. An unknown command afterwards still gets its error.
TEST(SpeechBridgeProcessTest, TerminalEventsAreSentAtMostOnceWithoutAStream) {
  struct Case {
    std::vector<std::string> commands;
    std::string out;
  };
  const std::string stopped = "{\"type\":\"stopped\",\"text\":\"\"}\n";
  const Case cases[] = {
      {{"cancel-stream", "cancel-stream"}, kCancelled},
      {{"stop-stream", "stop-stream"}, stopped},
      {{"cancel-stream", "stop-stream"}, kCancelled},
      {{"stop-stream", "cancel-stream", "nope"},
       stopped + "{\"type\":\"error\",\"message\":\"Unknown Apple Speech command: nope\"}\n"},
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& type : c.commands) {
      input += json{{"type", type}}.dump() + "\n";
    }
    const auto result = runBridge(input);
    EXPECT_EQ(0, result.exitCode) << input;
    EXPECT_EQ(c.out, result.out) << input;
  }
}

// An empty model root gives the restricted message. With the broken root the start goes ahead, and
// under a German locale the classic fallback finds no model and sends the unavailable message.
// Neither error is a terminal event, so end of input still gives cancelled.
TEST(SpeechBridgeProcessTest, StartWithoutAUsableModelReportsTheUnavailabilityMessages) {
  const auto empty = std::filesystem::temp_directory_path() / "speech-no-models";
  std::filesystem::create_directories(empty);
  const BrokenModelRoot broken;
  struct Case {
    std::map<std::string, std::string> environment;
    std::string message;
  };
  const Case cases[] = {
      {{{"MERVANE_SPEECH_MODEL_ROOT", empty.string()}},
       "Speech recognition is restricted on this Mac."},
      {{{"MERVANE_SPEECH_MODEL_ROOT", broken.path()}, {"LC_ALL", "de_DE.UTF-8"}},
       "Apple Speech is unavailable for the current locale."},
  };
  for (const auto& c : cases) {
    BridgeClient bridge(c.environment);
    bridge.send({{"type", "start-stream"}});
    const auto event = bridge.next();
    ASSERT_TRUE(event.has_value()) << c.message;
    EXPECT_EQ((json{{"type", "error"}, {"message", c.message}}), *event);
    const auto result = bridge.finish();
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(kCancelled, result.out) << c.message;
  }
  std::filesystem::remove_all(empty);
}

// The analyzer's start fails on the broken model, so the classic engine is set up and reports
// ready as "sf", then its load failure arrives as an error.
TEST(SpeechBridgeProcessTest, AModelThatFailsToLoadFallsBackToTheClassicEngineAndReportsIt) {
  const BrokenModelRoot broken;
  BridgeClient bridge({{"MERVANE_SPEECH_MODEL_ROOT", broken.path()}});
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "sf"}}), bridge.next());
  EXPECT_EQ((json{{"type", "error"}, {"message", "The speech model could not be loaded: en-us"}}),
            bridge.next());
  // The error ended the stream without a terminal event.
  EXPECT_EQ(kCancelled, bridge.finish().out);
}

class SpeechStreamProcessTest : public ::testing::Test {
 protected:
  // Skips every stream test unless the default model is installed.
  void SetUp() override {
    if (!defaultModelInstalled()) {
      GTEST_SKIP() << "the recogniser's US English model is not installed";
    }
  }
};

// Audio sent before any start, short or malformed payloads, and an append with no audio are all
// dropped without an event. The stop's stopped is then the last output, so end of input adds
// nothing.
TEST_F(SpeechStreamProcessTest, ShortOrMalformedAudioIsDroppedWithoutAnEvent) {
  BridgeClient bridge;
  bridge.send({{"type", "append-audio"}, {"audioBase64", "AAAAAAAAAAA="}});
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());
  for (const char* audio : {"AAAAAAAAAA==", "AAAA", "AAAAAA", "AAAA AAA=", "@@@@"}) {
    bridge.send({{"type", "append-audio"}, {"audioBase64", audio}});
  }
  bridge.send({{"type", "append-audio"}});
  bridge.send({{"type", "stop-stream"}});
  EXPECT_EQ((json{{"type", "stopped"}, {"text", ""}}), bridge.next());
  const auto result = bridge.finish();
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("", result.err);
}

// Two seconds of silence are still being appended when input ends; the stream ends with cancelled
// and nothing on standard error.
TEST_F(SpeechStreamProcessTest, EndOfInputDuringAStreamCancelsItAndExitsCleanly) {
  BridgeClient bridge;
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());
  const auto quiet = silence(2.0);
  bridge.appendAudio(quiet, 1600);
  const auto result = bridge.finish();
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ(kCancelled, result.out);
  EXPECT_EQ("", result.err);
}

// The second start ends the first without an event; of the two cancels only the first reports.
TEST_F(SpeechStreamProcessTest, ANewStartEndsTheRunningStreamSilently) {
  BridgeClient bridge;
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());
  bridge.send({{"type", "cancel-stream"}});
  bridge.send({{"type", "cancel-stream"}});
  const auto result = bridge.finish();
  EXPECT_EQ(kCancelled, result.out);
}

// The stop cannot report before kAnalyzerStopSettle has passed after the engine's last result.
TEST_F(SpeechStreamProcessTest, AnAnalyzerStopReportsOnlyAfterTheEngineHasSettled) {
  BridgeClient bridge;
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());
  const auto stopSent = std::chrono::steady_clock::now();
  bridge.send({{"type", "stop-stream"}});
  EXPECT_EQ((json{{"type", "stopped"}, {"text", ""}}), bridge.next());
  EXPECT_GE(std::chrono::steady_clock::now() - stopSent, std::chrono::milliseconds(300));
  EXPECT_EQ("", bridge.finish().out);
}

// The environment asks for the classic engine, which ready confirms as "sf". The second stop
// replaces the first stop's timer, and since the final has already cleared the pending flag, that
// timer's firing sends stopped.
TEST_F(SpeechStreamProcessTest, AClassicStopRepeatedAfterTheFinalResultStillStops) {
  BridgeClient bridge(std::map<std::string, std::string>{{"MERVANE_SPEECH_ENGINE", "sf"}});
  bridge.send({{"type", "start-stream"}});
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "sf"}}), bridge.next());
  bridge.send({{"type", "stop-stream"}});
  const auto final = bridge.next();
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(true, final->value("isFinal", false)) << *final;
  // The second stop waits its own timeout; the final result it would wait for came already.
  bridge.send({{"type", "stop-stream"}});
  EXPECT_EQ((json{{"type", "stopped"}, {"text", ""}}), bridge.next(std::chrono::seconds(10)));
  EXPECT_EQ("", bridge.finish().out);
}

// The stop arrives while the analyzer is still starting; stopped comes at once and the cleanup
// cancels the start.
TEST_F(SpeechStreamProcessTest, AStopWhileTheStreamStartsEndsItBeforeItIsReady) {
  BridgeClient bridge;
  bridge.send({{"type", "start-stream"}});
  bridge.send({{"type", "stop-stream"}});
  EXPECT_EQ((json{{"type", "stopped"}, {"text", ""}}), bridge.next());
  // The start that was still loading its model never reports "ready".
  EXPECT_EQ("", bridge.finish().out);
}

}  // namespace
