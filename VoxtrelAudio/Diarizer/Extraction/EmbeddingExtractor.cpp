/*
 * Computes one speaker embedding per frame mask. Under a lock it allocates or reuses the two input
 * arrays and writes the audio into the waveform input once per call. Then, for each mask that is
 * strong enough, it rewrites the mask input and runs the network, keeping the first 256 output
 * values.
 */
#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "VoxtrelAudio/Diarizer/Core/DiarizerError.h"
#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingInputs.h"

namespace voxtrel {

namespace {

// Views the array's storage as floats; both inputs are created as Float32.
std::span<float> floatsOf(modelruntime::MultiArray& array) {
  return {static_cast<float*>(array.data()), static_cast<std::size_t>(array.count())};
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(CompiledModel embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with reused input buffers");
}

void EmbeddingExtractor::prepareInputs(std::int64_t frames) {
  try {
    // The waveform's shape is fixed, so it is allocated once; the mask is reallocated only when
    // the frame count changes.
    if (waveform_.shape().empty()) {
      waveform_ =
          modelruntime::MultiArray({kSlots, kWindowSamples}, modelruntime::ElementType::Float32);
    }
    if (mask_.shape() != std::vector<std::int64_t>{kSlots, frames}) {
      mask_ = modelruntime::MultiArray({kSlots, frames}, modelruntime::ElementType::Float32);
    }
  } catch (const std::bad_alloc&) {
    throw DiarizerError(DiarizerErrorCase::memoryAllocationFailed);
  }
}

std::vector<float> EmbeddingExtractor::predictRowZero() {
  const auto outputs = wespeakerModel_->predict({{"waveform", waveform_}, {"mask", mask_}});
  std::vector<float> embedding(kEmbeddingSize, 0.0f);
  const auto found = outputs.find("embedding");
  // A missing output leaves 256 zeros, and a shorter one leaves the tail at zero.
  if (found != outputs.end()) {
    const auto count = std::min<std::int64_t>(kEmbeddingSize, found->second.count());
    for (std::int64_t i = 0; i < count; ++i) {
      embedding[static_cast<std::size_t>(i)] = found->second.floatAt(i);
    }
  }
  return embedding;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
  std::scoped_lock lock(lock_);
  if (masks.empty()) {
    return {};
  }
  // The first mask's length sets the frame count for every mask.
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  prepareInputs(frames);

  auto waveform = floatsOf(waveform_);
  // Zeroing first keeps samples from an earlier, longer call out of this one.
  std::fill(waveform.begin(), waveform.end(), 0.0f);
  const auto samples = static_cast<std::int64_t>(audio.size());
  std::copy_n(audio.begin(), std::min<std::int64_t>(samples, waveform_.count()), waveform.begin());
  if (samples > 0 && samples < kWindowSamples) {
    repeatPrefix(waveform.first(kWindowSamples), samples);
  }

  // For 48000 samples and 589 frames this is 177, the frames the real audio covers.
  const std::int64_t used = maskLength(frames, samples);
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& mask : masks) {
    // The threshold applies to the whole mask's sum, not just the part that is copied.
    if (std::accumulate(mask.begin(), mask.end(), 0.0f) < minActivityThreshold) {
      embeddings.emplace_back(kEmbeddingSize, 0.0f);
      continue;
    }
    auto maskValues = floatsOf(mask_);
    std::fill(maskValues.begin(), maskValues.end(), 0.0f);
    const auto copied = std::min<std::int64_t>(used, static_cast<std::int64_t>(mask.size()));
    std::copy_n(mask.begin(), copied, maskValues.begin());
    repeatPrefix(maskValues.first(static_cast<std::size_t>(frames)), copied);
    embeddings.push_back(predictRowZero());
  }
  return embeddings;
}

}  // namespace voxtrel
