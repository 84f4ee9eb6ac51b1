/*
 * Hands one cached recogniser from stream to stream, kept with the model it was loaded for.
 */
#include "RecognizerCache.h"

namespace mervane::speech {

// Restart and loading run outside the lock; if either throws, the taken recogniser is lost and no
// load is counted.
std::unique_ptr<Recognizer> RecognizerCache::take(const SpeechModel& model) {
  std::unique_ptr<Recognizer> kept;
  {
    std::scoped_lock lock(mutex_);
    if (model_ == model) {
      kept = std::move(recognizer_);
    }
  }
  if (kept) {
    kept->restart();
    return kept;
  }
  auto loaded = std::make_unique<Recognizer>(model);
  std::scoped_lock lock(mutex_);
  ++loads_;
  return loaded;
}

void RecognizerCache::giveBack(const SpeechModel& model, std::unique_ptr<Recognizer> recognizer) {
  std::scoped_lock lock(mutex_);
  model_ = model;
  recognizer_ = std::move(recognizer);
}

int RecognizerCache::loadCount() const {
  std::scoped_lock lock(mutex_);
  return loads_;
}

}  // namespace mervane::speech
