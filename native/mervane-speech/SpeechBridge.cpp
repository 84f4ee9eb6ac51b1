/*
 * Drives one speech stream at a time for the command protocol. A start first ends any running
 * stream, then starts the analyzer engine; when that start fails, the classic engine runs on the
 * locale's model instead. Engine results reach this code as posts to the main loop tagged with a
 * stream number, and each start, fallback and cleanup bumps that number so stale posts are
 * ignored. A stream ends at most once with "stopped" or "cancelled", guarded by
 * hasSentTerminalEvent_; an error ends it with neither.
 */
#include "SpeechBridge.h"

#include "Transcript.h"

namespace mervane::speech {

SpeechBridge::SpeechBridge(SpeechSettings settings, MainLoop& loop, OutputQueue& output)
    : settings_(std::move(settings)), loop_(loop), output_(output) {}

// Command types match case-sensitively; any other type gives an error naming it, and the running
// stream carries on.
void SpeechBridge::handle(const IncomingCommand& command) {
  if (command.type == "start-stream") {
    startStream();
  } else if (command.type == "append-audio") {
    appendAudio(command);
  } else if (command.type == "stop-stream") {
    stopStream();
  } else if (command.type == "cancel-stream") {
    cleanupSession(true);
  } else {
    send(OutgoingEvent::error("Unknown Apple Speech command: " + command.type));
  }
}

void SpeechBridge::endOfInput() {
  cleanupSession(true);
}

void SpeechBridge::startStream() {
  // Ends the previous stream without an event, so a second start is silent about the first.
  cleanupSession(false);
  switch (authorizationStatus(settings_.modelRoot)) {
    case SpeechAuthorization::authorized:
      beginSession();
      return;
    case SpeechAuthorization::denied:
      send(OutgoingEvent::error("Speech recognition permission was denied."));
      return;
    case SpeechAuthorization::restricted:
      send(OutgoingEvent::error("Speech recognition is restricted on this Mac."));
      return;
    case SpeechAuthorization::notDetermined:
      // Nothing here can ask the user, so the answer stays undetermined.
      send(OutgoingEvent::error("Speech recognition permission is still pending."));
      return;
  }
}

// Analyzer events go straight to the output queue, while its start completion is posted to the
// loop with this stream's number.
void SpeechBridge::beginSession() {
  finalText_.clear();
  hasSentTerminalEvent_ = false;
  const auto stream = ++stream_;
  startingAnalyzer_ = std::make_unique<AnalyzerSession>(
      [this](OutgoingEvent event) { output_.send(std::move(event)); });
  startingAnalyzer_->start(settings_, recognizers_, [this, stream](bool started) {
    loop_.post([this, stream, started] { onAnalyzerStarted(stream, started); });
  });
}

void SpeechBridge::onAnalyzerStarted(std::uint64_t stream, bool started) {
  // A mismatch means the stream was cleaned up or replaced while starting; a failed start below
  // falls back to the classic engine.
  if (stream != stream_ || !startingAnalyzer_) {
    return;
  }
  if (started) {
    analyzer_ = std::move(startingAnalyzer_);
    sendReady("analyzer");
    return;
  }
  startingAnalyzer_.reset();
  beginRecognitionTask();
}

void SpeechBridge::beginRecognitionTask() {
  const auto model =
      modelForLocale(installedModels(settings_.modelRoot), settings_.localeIdentifier);
  if (!model) {
    send(OutgoingEvent::error("Apple Speech is unavailable for the current locale."));
    return;
  }
  finalText_.clear();
  hasSentTerminalEvent_ = false;
  // A fresh number, so anything still posted for the failed analyzer is dropped.
  const auto stream = ++stream_;
  ClassicRecognitionTask::Handlers handlers;
  handlers.onResult = [this, stream](const ClassicRecognitionTask::Result& result) {
    loop_.post([this, stream, result] { onClassicResult(stream, result); });
  };
  handlers.onError = [this, stream](const std::string& description) {
    loop_.post([this, stream, description] { onClassicError(stream, description); });
  };
  classic_ = std::make_unique<ClassicRecognitionTask>(*model, recognizers_, std::move(handlers));
  sendReady("sf");
}

void SpeechBridge::appendAudio(const IncomingCommand& command) {
  // Audio without a payload, before an engine is ready (including while the analyzer is still
  // starting), or that does not decode is dropped without an event.
  if (!command.audioBase64 || (!analyzer_ && !classic_)) {
    return;
  }
  auto samples = decodeAudio(*command.audioBase64);
  if (!samples) {
    return;
  }
  if (analyzer_) {
    analyzer_->append(std::move(*samples));
  } else {
    classic_->append(std::move(*samples));
  }
}

void SpeechBridge::stopStream() {
  if (analyzer_) {
    // An analyzer that has not started has nothing to finish, so it stops at once.
    if (!analyzer_->started()) {
      finishStop(analyzer_->fullText());
      return;
    }
    const auto stream = stream_;
    analyzer_->stop([this, stream](std::string text) {
      // The stop completion waits kAnalyzerStopSettle on the loop and is dropped if the stream
      // changed meanwhile.
      loop_.postDelayed(kAnalyzerStopSettle, [this, stream, text = std::move(text)] {
        if (stream == stream_) {
          finishStop(text);
        }
      });
    });
    return;
  }
  // No engine at all, for example while the analyzer is still starting: stop now, and the cleanup
  // cancels that start before it reports ready.
  if (!classic_) {
    finishStop(finalText_);
    return;
  }
  if (classic_->endAudio()) {
    classicFinalPending_ = true;
  }
  // A repeated stop replaces the earlier timer rather than adding a second one.
  if (stopTimeout_) {
    loop_.cancel(*stopTimeout_);
  }
  // When the timer fires before the final result, the stop is left to onClassicResult instead of
  // cutting off the transcript's tail.
  stopTimeout_ = loop_.postDelayed(kClassicStopTimeout, [this] {
    stopTimeout_.reset();
    if (classicFinalPending_) {
      stopOnClassicFinal_ = true;
    } else if (!hasSentTerminalEvent_) {
      finishStop(finalText_);
    }
  });
}

void SpeechBridge::finishStop(const std::string& text) {
  // Stops, timers and finals arriving after the first terminal event are ignored here.
  if (hasSentTerminalEvent_) {
    return;
  }
  hasSentTerminalEvent_ = true;
  if (stopTimeout_) {
    loop_.cancel(*stopTimeout_);
    stopTimeout_.reset();
  }
  OutgoingEvent stopped;
  stopped.type = "stopped";
  stopped.text = std::string(trimmed(text));
  send(std::move(stopped));
  cleanupSession(false);
}

void SpeechBridge::cleanupSession(bool sendCancelled) {
  if (stopTimeout_) {
    loop_.cancel(*stopTimeout_);
    stopTimeout_.reset();
  }
  // Dropping every result and completion already posted for the ended stream.
  ++stream_;
  classicFinalPending_ = false;
  stopOnClassicFinal_ = false;
  for (auto* session : {&startingAnalyzer_, &analyzer_}) {
    if (*session) {
      (*session)->cancel();
      session->reset();
    }
  }
  if (classic_) {
    classic_->cancel();
    classic_.reset();
  }
  if (sendCancelled && !hasSentTerminalEvent_) {
    hasSentTerminalEvent_ = true;
    OutgoingEvent cancelled;
    cancelled.type = "cancelled";
    send(std::move(cancelled));
  }
}

void SpeechBridge::onClassicResult(std::uint64_t stream,
                                   const ClassicRecognitionTask::Result& result) {
  // Stale results are dropped; a final clears the pending flag and, when the stop timer has
  // already fired, ends the stream with the text so far.
  if (stream != stream_) {
    return;
  }
  send(classicUpdate(finalText_, result.text, result.isFinal));
  if (result.isFinal) {
    classicFinalPending_ = false;
    if (stopOnClassicFinal_ && !hasSentTerminalEvent_) {
      finishStop(finalText_);
    }
  }
}

void SpeechBridge::onClassicError(std::uint64_t stream, const std::string& description) {
  // The error ends the stream without a terminal event, so a later end of input still reports
  // cancelled.
  if (stream != stream_ || hasSentTerminalEvent_) {
    return;
  }
  send(OutgoingEvent::error(description));
  cleanupSession(false);
}

void SpeechBridge::send(OutgoingEvent event) {
  output_.send(std::move(event));
}

void SpeechBridge::sendReady(const char* engine) {
  OutgoingEvent ready;
  ready.type = "ready";
  ready.engine = engine;
  output_.writeReadyNow(ready);
}

}  // namespace mervane::speech
