/*
 * Decodes queued audio blocks on a worker thread. The worker takes a recogniser from the cache,
 * reports the start, decodes blocks until `finish` or `cancel`, flushes the last results, reports
 * the end and returns the recogniser. Every handler call goes through `deliver`, which checks
 * `cancelled_` under the same mutex that `cancel` takes. So once `cancel` returns, no handler
 * runs, and a handler that is already running finishes first.
 */
#include "RecognitionStream.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace mervane::speech {

RecognitionStream::RecognitionStream(SpeechModel model, Handlers handlers,
                                     RecognizerCache& recognizers)
    : handlers_(std::move(handlers)),
      recognizers_(recognizers),
      worker_([this, model = std::move(model)] { run(model); }) {}

RecognitionStream::~RecognitionStream() {
  cancel();
}

void RecognitionStream::append(std::vector<float> samples) {
  {
    std::scoped_lock lock(mutex_);
    // Samples that arrive after `finish`, a failure or a cancel are dropped.
    if (finished_ || failed_ || cancelled_) {
      return;
    }
    queue_.push_back(std::move(samples));
  }
  changed_.notify_all();
}

void RecognitionStream::finish() {
  {
    std::scoped_lock lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void RecognitionStream::cancel() {
  {
    std::scoped_lock lock(mutex_);
    cancelled_ = true;
    // Clearing the queue keeps the worker from decoding audio that is still pending.
    queue_.clear();
  }
  changed_.notify_all();
}

// Handlers run while `mutex_` is held, so a handler must not call `append`, `finish` or `cancel`
// on this stream.
bool RecognitionStream::deliver(const std::function<void()>& handler) {
  std::scoped_lock lock(mutex_);
  if (cancelled_) {
    return false;
  }
  handler();
  return true;
}

void RecognitionStream::decode(Recognizer& recognizer, const std::vector<float>& samples) {
  // Step by step, so that a cancel stops a long block early.
  for (std::size_t offset = 0; offset < samples.size() && !cancelled_;
       offset += Recognizer::kStepSamples) {
    // A block of 2.5 steps takes three `process` calls, the last with half a step.
    const std::size_t count = std::min(Recognizer::kStepSamples, samples.size() - offset);
    for (const auto& result : recognizer.process({samples.data() + offset, count})) {
      deliver([&] { handlers_.onResult(result); });
    }
  }
}

void RecognitionStream::run(const SpeechModel& model) {
  std::unique_ptr<Recognizer> recognizer;
  try {
    // If taking the recogniser throws, the failure is reported through `onStart` and nothing else
    // follows.
    recognizer = recognizers_.take(model);
  } catch (const std::exception& error) {
    deliver([&] { handlers_.onStart(false, error.what()); });
    return;
  }
  // Cancelled before the start could be reported: the recogniser goes back unused.
  if (!deliver([&] { handlers_.onStart(true, {}); })) {
    recognizers_.giveBack(model, std::move(recognizer));
    return;
  }
  try {
    decodeUntilFinished(*recognizer);
  } catch (const std::exception& error) {
    {
      std::scoped_lock lock(mutex_);
      // After a decoding failure, new audio is refused and the recogniser is not given back.
      failed_ = true;
      queue_.clear();
    }
    if (!deliver([&] { handlers_.onError(error.what()); })) {
      return;
    }
    // A stop after the failure still ends the stream with what was recognised before it.
    {
      std::unique_lock lock(mutex_);
      // Waits for a stop or a cancel; after a cancel, `deliver` suppresses the `onEnd`.
      changed_.wait(lock, [this] { return cancelled_ || finished_; });
    }
    deliver([&] { handlers_.onEnd(); });
    return;
  }
  // A cancelled stream's recogniser is as good as a finished one's: the next stream restarts it.
  recognizers_.giveBack(model, std::move(recognizer));
}

void RecognitionStream::decodeUntilFinished(Recognizer& recognizer) {
  while (true) {
    std::vector<float> samples;
    {
      std::unique_lock lock(mutex_);
      // Cancellation is checked before the queue, so pending audio is skipped; a finish with an
      // empty queue leaves the loop to flush.
      changed_.wait(lock, [this] { return cancelled_ || finished_ || !queue_.empty(); });
      if (cancelled_) {
        return;
      }
      if (queue_.empty()) {
        break;
      }
      samples = std::move(queue_.front());
      queue_.pop_front();
    }
    decode(recognizer, samples);
  }
  // `finish` gives the recogniser's remaining results, which come before `onEnd`.
  for (const auto& result : recognizer.finish()) {
    deliver([&] { handlers_.onResult(result); });
  }
  deliver([&] { handlers_.onEnd(); });
}

}  // namespace mervane::speech
