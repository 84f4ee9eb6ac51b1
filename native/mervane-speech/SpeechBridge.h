#pragma once
// The bridge's protocol and session control: dispatches commands, runs at most one stream at a
// time on the analyzer engine or, when that cannot start, the classic engine, and reports
// "ready", "update", "stopped", "cancelled" and "error" events. Every method runs on the main
// loop's thread, which owns all bridge state; recogniser threads reach it only by posting to the
// loop (checked against the current stream) or through the output queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AnalyzerSession.h"
#include "ClassicRecognitionTask.h"
#include "IncomingCommand.h"
#include "MainLoop.h"
#include "OutputQueue.h"
#include "RecognizerCache.h"
#include "SpeechModel.h"

namespace mervane::speech {

class SpeechBridge {
 public:
  // How long a classic "stop-stream" waits before "stopped" (longer only while the final result
  // is still being decoded).
  static constexpr std::chrono::milliseconds kClassicStopTimeout{2000};
  // How long after the analyzer engine has finished its last result "stopped" follows; a second
  // "stop-stream" meanwhile reports at once.
  static constexpr std::chrono::milliseconds kAnalyzerStopSettle{300};

  SpeechBridge(SpeechSettings settings, MainLoop& loop, OutputQueue& output);

  void handle(const IncomingCommand& command);
  // End of standard input: the stream ends with "cancelled" unless it already ended.
  void endOfInput();

 private:
  void startStream();
  void beginSession();
  void onAnalyzerStarted(std::uint64_t stream, bool started);
  void beginRecognitionTask();
  void appendAudio(const IncomingCommand& command);
  void stopStream();
  void finishStop(const std::string& text);
  void cleanupSession(bool sendCancelled);
  void onClassicResult(std::uint64_t stream, const ClassicRecognitionTask::Result& result);
  void onClassicError(std::uint64_t stream, const std::string& description);
  void send(OutgoingEvent event);
  void sendReady(const char* engine);

  const SpeechSettings settings_;
  MainLoop& loop_;
  OutputQueue& output_;

  std::string finalText_;
  bool hasSentTerminalEvent_ = false;
  std::optional<MainLoop::TimerId> stopTimeout_;
  // Classic engine after "stop-stream": the final result is still to come. A stop timeout that
  // fires before it arrives (the recogniser is still decoding audio sent before the stop) waits
  // for it rather than dropping the transcript's tail.
  bool classicFinalPending_ = false;
  bool stopOnClassicFinal_ = false;
  // Changes whenever a stream starts or ends, so that results and completions that were already
  // on their way to the loop for an earlier stream are dropped.
  std::uint64_t stream_ = 0;
  // Before the sessions, which give their recogniser back to it as they end.
  RecognizerCache recognizers_;
  std::unique_ptr<AnalyzerSession> startingAnalyzer_;
  std::unique_ptr<AnalyzerSession> analyzer_;
  std::unique_ptr<ClassicRecognitionTask> classic_;
};

}  // namespace mervane::speech
