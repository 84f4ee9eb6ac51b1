#pragma once
// One recogniser running on its own thread over a queue of audio. The thread takes a recogniser
// for the model from the cache (loading it when the cache has none), reports the start, then
// decodes appended audio in arrival order and hands each result to the handlers. Handlers run on
// that thread, one at a time; once `cancel` has returned none runs again, so they must not call
// back into the stream. The queue is unbounded: appending never blocks the caller. Thread-safe; the
// destructor cancels and joins.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Recognizer.h"
#include "RecognizerCache.h"

namespace mervane::speech {

class RecognitionStream {
 public:
  struct Handlers {
    // Once, first: whether the model loaded, with the failure's description when it did not.
    std::function<void(bool started, const std::string& failure)> onStart;
    std::function<void(const RecognizedText&)> onResult;
    // Decoding failed; the stream takes no more audio, and `finish` still leads to `onEnd`.
    std::function<void(const std::string& description)> onError;
    // After `finish`: every appended sample is decoded and the last result handed over.
    std::function<void()> onEnd;
  };

  // `recognizers` must outlive the stream; the recogniser goes back to it when the stream ends.
  RecognitionStream(SpeechModel model, Handlers handlers, RecognizerCache& recognizers);
  ~RecognitionStream();
  RecognitionStream(const RecognitionStream&) = delete;
  RecognitionStream& operator=(const RecognitionStream&) = delete;

  void append(std::vector<float> samples);
  // No more audio: decode what is queued, close the utterance, then `onEnd`.
  void finish();
  // Drops queued audio and stops the thread at its next step.
  void cancel();

 private:
  void run(const SpeechModel& model);
  // Decodes queued audio until `finish` (then the last results and `onEnd`) or `cancel`.
  void decodeUntilFinished(Recognizer& recognizer);
  void decode(Recognizer& recognizer, const std::vector<float>& samples);
  // Runs `handler` unless cancelled; returns false once cancelled.
  bool deliver(const std::function<void()>& handler);

  Handlers handlers_;
  RecognizerCache& recognizers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> queue_;
  bool finished_ = false;
  bool failed_ = false;
  std::atomic<bool> cancelled_ = false;
  std::jthread worker_;
};

}  // namespace mervane::speech
