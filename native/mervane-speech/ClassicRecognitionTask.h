#pragma once
// One stream on the classic engine: like a buffer request with partial results, every result
// carries the whole transcript so far, and only the last one, after the audio has ended, is
// final. Results and errors go to the handler on the recogniser's thread; the bridge hops to its
// main thread from there. Control calls come from one thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecognitionStream.h"
#include "SpeechModel.h"

namespace mervane::speech {

class ClassicRecognitionTask {
 public:
  struct Result {
    std::string text;
    bool isFinal = false;
  };
  struct Handlers {
    std::function<void(const Result&)> onResult;
    // Loading the model or decoding failed: the error's description.
    std::function<void(const std::string&)> onError;
  };

  ClassicRecognitionTask(const SpeechModel& model, RecognizerCache& recognizers, Handlers handlers);

  void append(std::vector<float> samples);
  // No more audio: the final result follows once the queued audio is decoded. False when the
  // audio had already ended, so no further final result is on its way.
  bool endAudio();
  // No result or error follows once this returns.
  void cancel();

 private:
  void onRecognized(const RecognizedText& result);

  const Handlers handlers_;
  // Utterances already closed, joined by single spaces; touched on the recogniser's thread only.
  std::string committed_;
  // Touched by the control calls only.
  bool audioEnded_ = false;
  std::unique_ptr<RecognitionStream> stream_;
};

}  // namespace mervane::speech
