/*
 * Wraps a RecognitionStream so that every result carries the whole transcript. Final utterances
 * are appended to `committed_`, and interim ones are shown after it. The stream's end sends
 * `committed_` as the one final result. A failed start is reported through `onError` only.
 */
#include "ClassicRecognitionTask.h"

namespace mervane::speech {

namespace {

// Joins with one space only when both sides are non-empty: ("hello", "world") gives "hello world",
// ("", "world") gives "world", ("hello", "") gives "hello".
std::string joined(const std::string& committed, const std::string& text) {
  if (committed.empty() || text.empty()) {
    return committed + text;
  }
  return committed + " " + text;
}

}  // namespace

ClassicRecognitionTask::ClassicRecognitionTask(const SpeechModel& model,
                                               RecognizerCache& recognizers, Handlers handlers)
    : handlers_(std::move(handlers)) {
  RecognitionStream::Handlers stream;
  // A successful start produces no callback of its own; only a failure is forwarded.
  stream.onStart = [this](bool ok, const std::string& failure) {
    if (!ok) {
      handlers_.onError(failure);
    }
  };
  stream.onResult = [this](const RecognizedText& result) { onRecognized(result); };
  stream.onError = handlers_.onError;
  // The final result is `committed_` alone, so an interim text not yet closed by a final result is
  // not part of it.
  stream.onEnd = [this] { handlers_.onResult({committed_, true}); };
  stream_ = std::make_unique<RecognitionStream>(model, std::move(stream), recognizers);
}

void ClassicRecognitionTask::append(std::vector<float> samples) {
  stream_->append(std::move(samples));
}

bool ClassicRecognitionTask::endAudio() {
  // A second call neither calls `finish` again nor promises another final result.
  if (audioEnded_) {
    return false;
  }
  audioEnded_ = true;
  stream_->finish();
  return true;
}

void ClassicRecognitionTask::cancel() {
  stream_->cancel();
}

void ClassicRecognitionTask::onRecognized(const RecognizedText& result) {
  if (result.isFinal) {
    committed_ = joined(committed_, result.text);
    handlers_.onResult({committed_, false});
  } else {
    handlers_.onResult({joined(committed_, result.text), false});
  }
}

}  // namespace mervane::speech
