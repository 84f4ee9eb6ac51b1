#pragma once
// One stream on the analyzer engine: the recogniser's time-stamped results become "update"
// events with `segment`, `startTime` and `endTime`, sent through `emit` from the recogniser's
// thread. The control calls (`start`, `append`, `stop`, `cancel`) come from the bridge's main
// thread; the transcript is shared with the recogniser's thread under the session's lock, which
// is never held while calling into the recognition stream.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OutgoingEvent.h"
#include "RecognitionStream.h"
#include "RecognizerCache.h"
#include "SpeechModel.h"

namespace mervane::speech {

class AnalyzerSession {
 public:
  using Emit = std::function<void(OutgoingEvent)>;

  explicit AnalyzerSession(Emit emit);

  // Starts asynchronously; `started` gets whether the analyzer engine runs (false at once when
  // it cannot run here: classic engine chosen, or no model for the locale). It is called on any
  // thread, at most once.
  void start(const SpeechSettings& settings, RecognizerCache& recognizers,
             std::function<void(bool)> started);
  bool started() const;
  // One block of 16 kHz samples; dropped unless started.
  void append(std::vector<float> samples);
  // Ends the audio; `done` gets the committed transcript once everything is decoded (on the
  // recogniser's thread).
  void stop(std::function<void(std::string)> done);
  // Ends the stream at once; no event and no `done` follow.
  void cancel();
  std::string fullText() const;

 private:
  void publish(const RecognizedText& result);
  void end();

  const Emit emit_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::string fullText_;
  std::function<void(std::string)> done_;
  // Last, so that its thread is joined before the state it reports into goes away.
  std::unique_ptr<RecognitionStream> stream_;
};

}  // namespace mervane::speech
