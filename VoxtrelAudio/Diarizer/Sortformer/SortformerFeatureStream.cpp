/*
 * Implements the streaming front end. addSamples emits each mel frame as soon as its centred
 * window is complete. emitFrames computes those frames with the carried pre-emphasis sample and
 * drops the consumed audio. nextChunk slices the frame buffer into context and core, moving
 * startFeat_ along as frames are erased.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerFeatureStream.h"

#include <algorithm>
#include <cmath>

namespace voxtrel {

SortformerFeatureStream::SortformerFeatureStream(const SortformerConfig& config)
    : config_(config), melSpectrogram_(AudioMelSpectrogramOptions::sortformerStreaming()) {
  reset();
}

void SortformerFeatureStream::reset() {
  const auto& mel = melSpectrogram_.options();
  // nFFT / 2 zeros of lead-in centre frame t on real sample t × stride.
  audioBuffer_.assign(static_cast<std::size_t>(mel.nFFT / 2), 0.0f);
  lastAudioSample_ = 0.0f;
  realSamplesReceived_ = 0;
  melFramesEmitted_ = 0;
  melInputExhausted_ = false;
  featureBuffer_.clear();
  // Room for two cores plus both contexts, e.g. (2 × 6 + 1 + 7) × 8 × 128 = 20480 floats for
  // balancedV2_1, so appending and erasing rarely reallocate.
  featureBuffer_.reserve(static_cast<std::size_t>(
      (2 * config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext) *
      config_.subsamplingFactor * config_.melFeatures));
  startFeat_ = 0;
}

void SortformerFeatureStream::addSamples(std::span<const float> samples) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  const std::int64_t halfWindow = config_.melWindow / 2;
  if (realSamplesReceived_ < halfWindow)
    return;
  // Frame t needs real samples up to t × stride + halfWindow: with a stride of 160 and a half
  // window of 200, 200 samples give one frame and 360 give two.
  const std::int64_t computable =
      (realSamplesReceived_ - halfWindow) / config_.melStride + 1 - melFramesEmitted_;
  if (computable > 0)
    emitFrames(computable);
}

void SortformerFeatureStream::finishInput() {
  if (melInputExhausted_)
    return;
  melInputExhausted_ = true;
  if (realSamplesReceived_ <= 0)
    return;
  const int nFFT = melSpectrogram_.options().nFFT;
  // Frames owed to the whole signal; with the stream test's settings, 3000 samples give (3000 +
  // 112) / 160 + 1 = 20.
  const std::int64_t owed =
      (realSamplesReceived_ + nFFT - config_.melWindow) / config_.melStride + 1 - melFramesEmitted_;
  if (owed <= 0)
    return;
  // x·p, x·p², … after a last sample x: pre-emphasis turns each of them into exactly zero.
  const float p = melSpectrogram_.options().preemph;
  float value = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
  // nFFT / 2 tail samples mirror the zero lead-in, so the last centred windows are filled.
  for (int i = 0; i < nFFT / 2; ++i) {
    value = p != 0.0f ? value * p : 0.0f;
    audioBuffer_.push_back(value);
  }
  emitFrames(owed);
}

void SortformerFeatureStream::emitFrames(std::int64_t count) {
  const auto result = melSpectrogram_.computeFlatTransposed(
      audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
      static_cast<int>(count));
  const auto values =
      static_cast<std::size_t>(count) * static_cast<std::size_t>(config_.melFeatures);
  featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                        result.mel.begin() + static_cast<std::ptrdiff_t>(values));
  // Capped at the buffer size; the samples left over become the start of the next frame's window.
  const auto consumed =
      std::min(audioBuffer_.size(), static_cast<std::size_t>(count * config_.melStride));
  if (consumed > 0) {
    // Kept as the pre-emphasis history for the next computation, because this sample is erased
    // below.
    lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  melFramesEmitted_ += count;
}

std::optional<SortformerFeatureStream::Chunk> SortformerFeatureStream::nextChunk() {
  const std::int64_t width = config_.melFeatures;
  const std::int64_t sub = config_.subsamplingFactor;
  const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / width;
  const std::int64_t core = config_.coreFrames();
  const std::int64_t left = config_.chunkLeftContext * sub;
  const std::int64_t right = config_.chunkRightContext * sub;
  const std::int64_t s = startFeat_;
  const std::int64_t e = std::min(frames, s + core);
  if (s >= e)
    return std::nullopt;
  // Until the input ends a chunk waits for its whole right context; after that the last chunks
  // take what there is, so that no frame of the session goes undecided.
  if (!melInputExhausted_ && frames < e + right)
    return std::nullopt;
  // The first chunk has no left context to take, so begin clamps at 0 and leftContext becomes 0.
  const std::int64_t begin = std::max<std::int64_t>(0, s - left);
  const std::int64_t end = std::min(frames, e + right);
  chunk_.assign(featureBuffer_.begin() + begin * width, featureBuffer_.begin() + end * width);

  Chunk chunk;
  chunk.mel = chunk_;
  chunk.melFrames = static_cast<int>(end - begin);
  chunk.leftContext = static_cast<int>((s - begin) / sub);
  // A partial model frame of right context rounds up, e.g. 9 mel frames count as 2.
  chunk.rightContext = static_cast<int>((end - e + sub - 1) / sub);

  startFeat_ = e;
  // Frames before the next core's left context are no longer needed: after a first chunk of 104
  // frames, 40 are dropped and the next core starts at index 8.
  const std::int64_t drop = std::max<std::int64_t>(0, e - left);
  featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * width);
  startFeat_ -= drop;
  return chunk;
}

}  // namespace voxtrel
