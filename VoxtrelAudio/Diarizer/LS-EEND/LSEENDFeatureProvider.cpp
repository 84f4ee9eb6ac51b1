/*
 * Runs the streaming front end of the LS-EEND diarizer. addAudio passes model-rate samples,
 * converted or not, to appendAtModelRate, which counts them, queues them and has processAudioQueue
 * turn complete audio chunks into normalised mel frames on the mel queue. emitNextChunk pops one
 * mel window into the shared input and advances the decoder mask, flush pads the tail of the
 * stream, and reset clears the session state. Each public method takes the lock, and the private
 * ones run while it is held.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"
#include "VoxtrelAudio/Shared/SoxrResampler.h"

namespace voxtrel {

namespace {

using modelruntime::MultiArray;

// Copies `values` into a dense Float32 input array of exactly that many elements.
void fill(MultiArray& array, std::span<const float> values) {
  // count() is the array's element total, so a span of the wrong length throws before anything is
  // copied.
  if (static_cast<std::int64_t>(values.size()) != array.count()) {
    throw LSEENDError::invalidInputSize(
        "Input size mismatch: new=" + std::to_string(values.size()) +
        " expected=" + std::to_string(array.count()));
  }
  std::copy(values.begin(), values.end(), static_cast<float*>(array.data()));
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata)
    : metadata_(metadata),
      melSpectrogram_(AudioMelSpectrogramOptions::lsEend(metadata.sampleRate, metadata.nMels,
                                                         metadata.hopLength, metadata.winLength)),
      input_(metadata),
      melQueue_(metadata.chunkSize * metadata.subsampling, metadata.contextSize,
                metadata.contextSize - metadata.subsampling + 1, metadata.nMels),
      audioQueue_(metadata.chunkSamples(), metadata.nFFT() / 2,
                  metadata.nFFT() / 2 - metadata.hopLength, 1),
      cmnMean_(static_cast<std::size_t>(metadata.nMels), 0.0f),
      decoderMask_(static_cast<std::size_t>(metadata.convDelay), 0.0f),
      flushSampleCount_(static_cast<std::size_t>(
          metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
          metadata.nFFT() / 2)) {
  // The mask is convDelay zeros followed by one chunk of ones; for example, convDelay 3 and
  // chunkSize 4 give 0 0 0 1 1 1 1.
  decoderMask_.resize(decoderMask_.size() + static_cast<std::size_t>(metadata.chunkSize), 1.0f);
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

void LSEENDFeatureProvider::addAudio(std::span<const float> samples,
                                     std::optional<double> sourceSampleRate) {
  if (samples.empty()) {
    return;
  }
  std::scoped_lock lock(lock_);
  const bool convert = sourceSampleRate && *sourceSampleRate != metadata_.sampleRate;
  // Switching to another source rate, or going back to model-rate audio, first drains the old
  // resampler so the samples it still holds keep their place in the stream.
  if (converter_ && (!convert || *sourceSampleRate != converterSourceRate_)) {
    drainResampler();
  }
  if (!convert) {
    appendAtModelRate(samples);
    return;
  }
  if (!converter_) {
    converter_ = std::make_unique<SoxrResampler>(*sourceSampleRate, metadata_.sampleRate);
    converterSourceRate_ = *sourceSampleRate;
  }
  const double ratio = metadata_.sampleRate / converterSourceRate_;
  // This is the converted length plus a margin; for example, 1000 samples from 8000 Hz into a
  // 16000 Hz model give ratio 2 and 3024 slots.
  resampled_.resize(static_cast<std::size_t>(std::ceil(samples.size() * ratio)) + 1024);
  while (!samples.empty()) {
    const auto step = converter_->process(samples, resampled_);
    appendAtModelRate(std::span<const float>(resampled_).first(step.produced));
    samples = samples.subspan(step.consumed);
    // A call that neither consumes nor produces anything ends the loop, so it cannot spin forever.
    if (step.consumed == 0 && step.produced == 0) {
      break;
    }
  }
}

// Appends what the resampler still holds, then drops it.
void LSEENDFeatureProvider::drainResampler() {
  if (!converter_) {
    return;
  }
  // The buffer gets at least 4096 slots, so a drain before any conversion still has room to write.
  // Draining repeats until nothing more comes out.
  resampled_.resize(std::max<std::size_t>(resampled_.size(), 4096));
  while (const std::size_t produced = converter_->drain(resampled_)) {
    appendAtModelRate(std::span<const float>(resampled_).first(produced));
  }
  converter_.reset();
}

void LSEENDFeatureProvider::appendAtModelRate(std::span<const float> samples) {
  streamSamples_ += static_cast<std::int64_t>(samples.size());
  audioQueue_.append(samples);
  processAudioQueue();
}

// Every complete audio chunk at once: its mel frames in base 10, each normalised by the running
// mean of the session's frames including itself.
void LSEENDFeatureProvider::processAudioQueue() {
  const auto audio = audioQueue_.popAllChunks();
  if (audio.empty()) {
    return;
  }
  auto mel = melSpectrogram_.computeFlatTransposed(audio, 0.0f,
                                                   AudioMelSpectrogram::PaddingMode::prePadded);
  const std::size_t nMels = cmnMean_.size();
  const auto frames = static_cast<std::size_t>(mel.melLength);
  for (std::size_t t = 0; t < frames; ++t) {
    float* frame = mel.mel.data() + t * nMels;
    ++cmnCount_;
    const auto count = static_cast<float>(cmnCount_);
    for (std::size_t m = 0; m < nMels; ++m) {
      const float value = frame[m] * kLog10Scale;
      // This is an incremental mean: after n frames each band's mean moves by (x − mean) ÷ n. For
      // example, band values 2 then 4 give means 2 then 3 and outputs 0 then 1, so each frame is
      // normalised by a mean that includes itself.
      cmnMean_[m] += (value - cmnMean_[m]) / count;
      frame[m] = value - cmnMean_[m];
    }
  }
  melQueue_.append(std::span<const float>(mel.mel).first(frames * nMels));
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::scoped_lock lock(lock_);
  processAudioQueue();
  const auto chunk = melQueue_.popChunk();
  if (chunk.empty()) {
    return nullptr;
  }
  const int maskLength = static_cast<int>(decoderMask_.size());
  // The window moves one chunk per call but stops at the end of the mask. With the mask 0 0 0 1 1
  // 1 1, the window ends at 4, then 7, 7 and so on. That gives 0 0 0 1 with 3 warm-up rows first,
  // then 1 1 1 1 with none.
  const int end = std::min(decoderMaskEnd_ + metadata_.chunkSize, maskLength);
  const int start = end - metadata_.chunkSize;
  decoderMaskEnd_ = end;
  fill(input_.decoderMask,
       std::span<const float>(decoderMask_)
           .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  fill(input_.melFeatures, chunk);
  input_.warmupFrames = std::min(metadata_.chunkSize, maskLength - end);
  ++chunksEmitted_;
  return &input_;
}

void LSEENDFeatureProvider::flush() {
  std::scoped_lock lock(lock_);
  drainResampler();
  audioQueue_.appendZeros(flushSampleCount_);
  const auto chunk = static_cast<std::ptrdiff_t>(audioQueue_.chunkFloats());
  const std::ptrdiff_t beyond = audioQueue_.queuedBeyondContext();
  // If the queue is still short of its context, the padding fills that gap; otherwise it reaches
  // the next whole chunk. For example, with chunk 1000: beyond −50 adds 50, 2300 adds 700, and
  // 3000 adds 0.
  const std::ptrdiff_t missing = beyond < 0 ? -beyond : (chunk - beyond % chunk) % chunk;
  audioQueue_.appendZeros(static_cast<std::size_t>(missing));
  processAudioQueue();
  // The padding above falls short of the chunk holding the last real frame when a chunk's rows
  // reach further right than the mel context (chunks of several frames with a short context);
  // whole chunks of silence complete it.
  const std::int64_t frameSamples =
      static_cast<std::int64_t>(metadata_.subsampling) * metadata_.hopLength;
  // The count is the real frames begun, rounded up, plus the delay, taken in whole chunks. For
  // example, subsampling 10, hop 160 and 4000 samples give 3 frames, and with convDelay 8 and
  // chunkSize 5 that needs (3 + 8 + 4) ÷ 5 = 3 chunks.
  const std::int64_t realFrames = (streamSamples_ + frameSamples - 1) / frameSamples;
  const std::int64_t neededChunks =
      (realFrames + metadata_.convDelay + metadata_.chunkSize - 1) / metadata_.chunkSize;
  while (chunksEmitted_ + static_cast<std::int64_t>(melQueue_.availableChunks()) < neededChunks) {
    audioQueue_.appendZeros(audioQueue_.chunkFloats());
    processAudioQueue();
  }
}

void LSEENDFeatureProvider::reset() {
  std::scoped_lock lock(lock_);
  // The resampler is dropped without draining, so any samples it held are discarded. The arrays
  // keep their allocation and only their values return to zero.
  converter_.reset();
  audioQueue_.reset();
  melQueue_.reset();
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  streamSamples_ = 0;
  chunksEmitted_ = 0;
  input_.state.reset();
  input_.warmupFrames = 0;
}

}  // namespace voxtrel
