#pragma once
// Keeps one loaded recogniser between streams: loading a model takes most of a second, and a
// host starts and stops streams one after another. A stream takes the recogniser for its run and
// gives it back at its end. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>

#include "Recognizer.h"
#include "SpeechModel.h"

namespace mervane::speech {

class RecognizerCache {
 public:
  // A recogniser for `model` at the start of a stream: the one kept, restarted, when it is for
  // that model, else a newly loaded one. Throws as Recognizer's constructor and `restart` do.
  std::unique_ptr<Recognizer> take(const SpeechModel& model);
  // Keeps `recognizer` for the next stream, in place of any other.
  void giveBack(const SpeechModel& model, std::unique_ptr<Recognizer> recognizer);
  // Models loaded so far.
  int loadCount() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SpeechModel> model_;
  std::unique_ptr<Recognizer> recognizer_;
  int loads_ = 0;
};

}  // namespace mervane::speech
