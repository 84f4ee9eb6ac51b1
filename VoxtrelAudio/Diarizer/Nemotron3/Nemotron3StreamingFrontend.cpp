/*
 * Builds mel frames incrementally from audio appended in arbitrary pieces. It computes each frame
 * once its whole sample span has arrived, or at end of stream with zero padding past the end. It
 * then cuts the frames into core chunks with left and right context. After each step it drops
 * samples and mel frames that no later frame or chunk can read, tracking absolute positions
 * through audioStart_ and melCacheStart_.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"

#include <algorithm>

namespace voxtrel {

namespace {

constexpr int kHop = 160;
constexpr int kHalfFrame = 256;  // nFFT ÷ 2
constexpr int kWindow = 400;

}  // namespace

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(AudioMelSpectrogramOptions::nemotron3Streaming()) {}

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  samplesReceived_ += static_cast<long long>(samples.size());
}

std::size_t Nemotron3StreamingFrontend::bufferedMelFrames() const {
  return melCache_.size() / static_cast<std::size_t>(config_.melFeatures);
}

void Nemotron3StreamingFrontend::computeMel(bool endOfStream) {
  const long long n = samplesReceived_;
  long long available = 0;
  if (endOfStream) {
    // At end of stream frames are counted as if zero-padded. For 45677 samples this gives (45677 +
    // 112) / 160 + 1 = 287 frames.
    available = n >= 1 ? (n + 2 * kHalfFrame - kWindow) / kHop + 1 : 0;
  } else {
    // Live, frame t needs samples up to 160·t + 256, so t ≤ (n − 256) / 160. For 45677 samples
    // that is 284 frames.
    available = n >= kHalfFrame ? (n - kHalfFrame) / kHop + 1 : 0;
  }
  const int e = static_cast<int>(available);
  const int f = melFramesComputed_;
  if (f < e) {
    // The first frame's span starts 256 samples before its centre and can be negative. Positions
    // outside [0, n) stay zero from the assign.
    const long long first = static_cast<long long>(kHop) * f - kHalfFrame;
    const long long end = static_cast<long long>(kHop) * (e - 1) + kHalfFrame;
    window_.assign(static_cast<std::size_t>(end - first), 0.0f);
    for (long long i = std::max(first, 0LL); i < std::min(end, n); ++i) {
      const float x = audio_[static_cast<std::size_t>(i - audioStart_)];
      // The sample before is held for every sample still buffered, except the stream's first.
      const float previous = i > 0 ? audio_[static_cast<std::size_t>(i - 1 - audioStart_)] : 0.0f;
      window_[static_cast<std::size_t>(i - first)] = x - preemph * previous;
    }
    const auto frames = mel_.computeFlatTransposed(
        window_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, e - f);
    melCache_.insert(melCache_.end(), frames.mel.begin(),
                     frames.mel.begin() + static_cast<std::ptrdiff_t>(e - f) * config_.melFeatures);
    melFramesComputed_ = e;
  }
  const long long keepFrom = std::min(
      n, std::max(static_cast<long long>(kHop) * melFramesComputed_ - kHalfFrame - 1, 0LL));
  if (keepFrom > audioStart_) {
    audio_.erase(audio_.begin(),
                 audio_.begin() + static_cast<std::ptrdiff_t>(keepFrom - audioStart_));
    audioStart_ = keepFrom;
  }
}

std::optional<Nemotron3MelChunk> Nemotron3StreamingFrontend::nextChunk(bool endOfStream) {
  const int factor = config_.subsamplingFactor;
  const int lc = config_.chunkLeftContext * factor;
  const int rc = config_.chunkRightContext * factor;
  const int core = config_.chunkLen * factor;
  const int m = melFramesComputed_;
  int coreEnd = nextCoreMel_ + core;
  // Live, a chunk waits until its core and full right context are computed. At end of stream, any
  // remaining core frame is emitted with whatever right context exists.
  if (endOfStream ? nextCoreMel_ >= m : m < coreEnd + rc) {
    return std::nullopt;
  }
  coreEnd = std::min(coreEnd, m);
  const int right = std::min(m - coreEnd, rc);
  const int left = std::min(nextCoreMel_, lc);
  auto chunk = makeMelChunk(config_, melCache_, melCacheStart_, nextCoreMel_, coreEnd, left, right);

  nextCoreMel_ = coreEnd;
  // Keeps lc frames before the next core as its left context.
  const int dropTo = std::max(coreEnd - lc, melCacheStart_);
  melCache_.erase(melCache_.begin(),
                  melCache_.begin() +
                      static_cast<std::ptrdiff_t>(dropTo - melCacheStart_) * config_.melFeatures);
  melCacheStart_ = dropTo;
  return chunk;
}

void Nemotron3StreamingFrontend::reset() {
  audio_.clear();
  audioStart_ = 0;
  samplesReceived_ = 0;
  melCache_.clear();
  melCacheStart_ = 0;
  melFramesComputed_ = 0;
  nextCoreMel_ = 0;
}

}  // namespace voxtrel
