/*
 * Runs one analyzer-engine stream on top of a RecognitionStream. `start` checks the engine and
 * model, then wires the stream's handlers: results become events through `analyzerUpdate`, and the
 * stream's end hands the transcript to the callback given to `stop`. `started_`, `fullText_` and
 * `done_` are shared with the recogniser's thread under `mutex_`. `append` and `stop` use
 * `stream_`, which only `start` creates, and only when the engine can run.
 */
#include "AnalyzerSession.h"

#include "Transcript.h"

namespace mervane::speech {

AnalyzerSession::AnalyzerSession(Emit emit) : emit_(std::move(emit)) {}

void AnalyzerSession::start(const SpeechSettings& settings, RecognizerCache& recognizers,
                            std::function<void(bool)> started) {
  // The model is looked up even for the classic engine; either failure answers `started(false)` on
  // the calling thread, and no stream is created.
  const auto model = modelForLocale(installedModels(settings.modelRoot), settings.localeIdentifier);
  if (settings.engine != SpeechEngine::analyzer || !model) {
    started(false);
    return;
  }
  RecognitionStream::Handlers handlers;
  // Runs on the recogniser's thread; `started_` is set only on success, so `append` drops samples
  // until then.
  handlers.onStart = [this, started](bool ok, const std::string&) {
    if (ok) {
      std::scoped_lock lock(mutex_);
      started_ = true;
    }
    started(ok);
  };
  handlers.onResult = [this](const RecognizedText& result) { publish(result); };
  handlers.onError = [this](const std::string& description) {
    emit_(OutgoingEvent::error("Apple transcriber failed: " + description));
  };
  handlers.onEnd = [this] { end(); };
  stream_ = std::make_unique<RecognitionStream>(*model, std::move(handlers), recognizers);
}

bool AnalyzerSession::started() const {
  std::scoped_lock lock(mutex_);
  return started_;
}

void AnalyzerSession::append(std::vector<float> samples) {
  if (started()) {
    stream_->append(std::move(samples));
  }
}

void AnalyzerSession::stop(std::function<void(std::string)> done) {
  {
    std::scoped_lock lock(mutex_);
    // Cleared before `finish`, so samples appended after a stop are dropped rather than queued
    // behind the end.
    started_ = false;
    done_ = std::move(done);
  }
  stream_->finish();
}

void AnalyzerSession::cancel() {
  {
    std::scoped_lock lock(mutex_);
    started_ = false;
    // With `done_` emptied, a later `end` finds no callback, so a cancelled session never reports
    // a transcript.
    done_ = nullptr;
  }
  if (stream_) {
    stream_->cancel();
  }
}

std::string AnalyzerSession::fullText() const {
  std::scoped_lock lock(mutex_);
  return fullText_;
}

void AnalyzerSession::publish(const RecognizedText& result) {
  std::scoped_lock lock(mutex_);
  // The lock is held across `analyzerUpdate` and `emit_`, so reading `fullText_` and emitting the
  // event form one step against `end` and `fullText`.
  if (auto event = analyzerUpdate(fullText_, result)) {
    emit_(std::move(*event));
  }
}

void AnalyzerSession::end() {
  // The callback is taken out under the lock and called after it is released, so it may call
  // `fullText` or other locking methods without deadlock.
  std::function<void(std::string)> done;
  std::string text;
  {
    std::scoped_lock lock(mutex_);
    done = std::move(done_);
    text = fullText_;
  }
  if (done) {
    done(std::move(text));
  }
}

}  // namespace mervane::speech
