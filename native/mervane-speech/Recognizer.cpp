/*
 * Wraps a pocketsphinx decoder to turn float audio into partial and final texts with times.
 * process converts each sample to 16 bits and collects them in pending; every full 1600-sample
 * step goes through Impl::step, which feeds the decoder, latches when speech is first heard, and
 * either closes the utterance (end of speech or the length cap) or emits a changed partial.
 * closeUtterance reads the final hypothesis and at once opens the next utterance, so one is always
 * open between calls. finish flushes a short last step and closes; restart drops pending audio and
 * begins a new stream.
 */
#include "Recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "SpeechError.h"

namespace mervane::speech {

namespace {

// The decoder numbers feature frames of 10 ms from the start of the stream, across utterances
// and including the silence its voice-activity detector leaves out.
constexpr double kFramesPerSecond = 100.0;

// Empty tokens and those starting with '<', '[' or '++' count as non-words and are left out of the
// timing.
bool isFiller(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++");
}

// NaN is the only value not equal to itself and becomes silence. Others are clamped to [-1, 1] and
// scaled, truncating toward zero: 0.5 gives 16383, 2.0 gives 32767 and -1.0 gives -32767.
std::int16_t toSample(float value) {
  if (!(value == value)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace

struct Recognizer::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  // Samples waiting for a full step; fewer than kStepSamples between calls.
  std::vector<std::int16_t> pending;
  // Latched once the detector reports speech in this utterance; until then steps count nothing and
  // cannot close it.
  bool heardSpeech = false;
  std::size_t utteranceSamples = 0;
  // Last partial text emitted, so an unchanged hypothesis is not reported twice.
  std::string lastHypothesis;

  // The decoder is freed before the configuration it was built from.
  ~Impl() {
    if (decoder != nullptr) {
      ps_free(decoder);
    }
    if (config != nullptr) {
      cmd_ln_free_r(config);
    }
  }

  // Start comes from the first non-filler segment and end from the last, whose end frame is
  // inclusive: frames 80 to 145 give 0.80 s to 1.46 s. With no such segment both times stay NaN.
  RecognizedText current(bool isFinal) const {
    RecognizedText result;
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(decoder, &score);
    result.text = hypothesis == nullptr ? "" : hypothesis;
    result.isFinal = isFinal;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
      if (isFiller(ps_seg_word(seg))) {
        continue;
      }
      int startFrame = 0;
      int endFrame = 0;
      ps_seg_frames(seg, &startFrame, &endFrame);
      if (std::isnan(result.startSeconds)) {
        result.startSeconds = startFrame / kFramesPerSecond;
      }
      result.endSeconds = (endFrame + 1) / kFramesPerSecond;
    }
    return result;
  }

  void closeUtterance(std::vector<RecognizedText>& results) {
    if (ps_end_utt(decoder) < 0) {
      throw SpeechError(SpeechErrorCase::decodingFailed, {"ending an utterance"});
    }
    auto result = current(true);
    // An utterance with no text gives no final, but the next utterance is still opened.
    if (!result.text.empty()) {
      results.push_back(std::move(result));
    }
    openUtterance();
  }

  void openUtterance() {
    if (ps_start_utt(decoder) < 0) {
      throw SpeechError(SpeechErrorCase::decodingFailed, {"starting an utterance"});
    }
    heardSpeech = false;
    utteranceSamples = 0;
    lastHypothesis.clear();
  }

  // Once speech was heard, the first step the detector reports as silence ends the utterance. The
  // cap counts only samples since speech began, so unbroken speech closes on the 200th step
  // counted.
  void step(const std::int16_t* samples, std::size_t count, std::vector<RecognizedText>& results) {
    if (ps_process_raw(decoder, samples, count, FALSE, FALSE) < 0) {
      throw SpeechError(SpeechErrorCase::decodingFailed, {"decoding audio"});
    }
    const bool inSpeech = ps_get_in_speech(decoder) != 0;
    heardSpeech = heardSpeech || inSpeech;
    if (!heardSpeech) {
      return;
    }
    utteranceSamples += count;
    if (!inSpeech || utteranceSamples >= kMaxUtteranceSamples) {
      closeUtterance(results);
      return;
    }
    auto result = current(false);
    if (!result.text.empty() && result.text != lastHypothesis) {
      lastHypothesis = result.text;
      results.push_back(std::move(result));
    }
  }
};

Recognizer::Recognizer(const SpeechModel& model) : impl_(std::make_unique<Impl>()) {
  // The decoder logs to standard error unless told otherwise; the programs keep it clean.
  err_set_logfp(nullptr);
  const std::string hmm = model.acousticModel.string();
  const std::string lm = model.languageModel.string();
  const std::string dict = model.dictionary.string();
  impl_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                              "-dict", dict.c_str(), nullptr);
  // Both a configuration that cannot be built and a decoder that cannot start report
  // modelLoadFailed with the locale id.
  if (impl_->config == nullptr) {
    throw SpeechError(SpeechErrorCase::modelLoadFailed, {model.localeId});
  }
  impl_->decoder = ps_init(impl_->config);
  if (impl_->decoder == nullptr) {
    throw SpeechError(SpeechErrorCase::modelLoadFailed, {model.localeId});
  }
  impl_->openUtterance();
}

Recognizer::~Recognizer() = default;

void Recognizer::restart() {
  impl_->pending.clear();
  // The short-circuit skips ps_start_stream when ending the utterance fails. The ended utterance's
  // hypothesis is never read, so nothing from the old stream is reported.
  if (ps_end_utt(impl_->decoder) < 0 || ps_start_stream(impl_->decoder) < 0) {
    throw SpeechError(SpeechErrorCase::decodingFailed, {"starting a stream"});
  }
  impl_->openUtterance();
}

// Any block size works: 4000 samples into an empty pending make two steps and leave 800 waiting
// for the next call.
std::vector<RecognizedText> Recognizer::process(std::span<const float> samples) {
  std::vector<RecognizedText> results;
  auto& pending = impl_->pending;
  for (float sample : samples) {
    pending.push_back(toSample(sample));
    if (pending.size() == kStepSamples) {
      impl_->step(pending.data(), pending.size(), results);
      pending.clear();
    }
  }
  return results;
}

// The leftover is decoded as a short step, which may itself close the utterance; the open
// utterance is then closed anyway, giving a final only if it has text.
std::vector<RecognizedText> Recognizer::finish() {
  std::vector<RecognizedText> results;
  if (!impl_->pending.empty()) {
    impl_->step(impl_->pending.data(), impl_->pending.size(), results);
    impl_->pending.clear();
  }
  impl_->closeUtterance(results);
  return results;
}

}  // namespace mervane::speech
