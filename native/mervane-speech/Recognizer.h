#pragma once
// Streaming speech recogniser over one on-device model. Audio goes in as 16 kHz mono float
// samples in any block size; it is decoded in 100 ms steps. While an utterance is spoken each
// step that changes the best hypothesis gives a volatile result; when the recogniser hears the
// utterance end (or at `finish`) the utterance gives its final result. Times are seconds in the
// stream's audio from its first sample, NaN when the recogniser has no word timing for the text.
// Not thread-safe: one thread drives one recogniser.

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SpeechModel.h"

namespace mervane::speech {

struct RecognizedText {
  std::string text;
  double startSeconds = NAN;
  double endSeconds = NAN;
  bool isFinal = false;
};

class Recognizer {
 public:
  static constexpr int kSampleRateHz = 16000;
  static constexpr std::size_t kStepSamples = kSampleRateHz / 10;
  // An utterance that runs this long without a pause is closed (its final result given) and the
  // next one begins, so that the decoder's memory stays bounded in unbroken speech.
  static constexpr std::size_t kMaxUtteranceSamples = kSampleRateHz * 20;

  // Loads the model; throws SpeechError(modelLoadFailed).
  explicit Recognizer(const SpeechModel& model);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Results of every whole 100 ms step the new samples complete, in order. Throws
  // SpeechError(decodingFailed).
  std::vector<RecognizedText> process(std::span<const float> samples);
  // Decodes what is left and closes the open utterance: its final result, if it has words.
  std::vector<RecognizedText> finish();
  // Begins a new stream on the loaded model: what is pending is dropped, the open utterance
  // closed without a result, and times count from the new stream's first sample. Throws
  // SpeechError(decodingFailed).
  void restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervane::speech
