/*
 * Turns audio into one speaker embedding. initialize builds an EmbeddingExtractor over the
 * embedding network and keeps the models; extractSpeakerEmbedding, under the same lock, reads the
 * segmentation network's frame count, builds a single mask with every frame active and returns the
 * extractor's first embedding. Calling it before initialize throws notInitialized.
 */
#include "VoxtrelAudio/Diarizer/Core/DiarizerManager.h"

#include <algorithm>

#include "VoxtrelAudio/Diarizer/Core/DiarizerError.h"
#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingExtractor.h"

namespace voxtrel {

namespace {

// An embedding needs at least this many active mask frames.
constexpr float kMinActivityThreshold = 10.0f;

// Frames per window of the segmentation network: the second dimension of its "segments" output.
std::int64_t segmentationFrames(const modelruntime::Model& segmentation) {
  const auto& outputs = segmentation.description().outputs;
  const auto found = std::find_if(outputs.begin(), outputs.end(),
                                  [](const auto& output) { return output.name == "segments"; });
  // A missing output, a shape of one dimension, or a second size that is zero or negative throws
  // here instead of building an empty mask.
  if (found == outputs.end() || found->shape.size() < 2 || found->shape[1] <= 0) {
    throw DiarizerError(DiarizerErrorCase::processingFailed,
                        {"Cannot determine segmentation frame count from model output shape"});
  }
  return found->shape[1];
}

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config) : config_(config) {}

DiarizerManager::~DiarizerManager() = default;

void DiarizerManager::initialize(DiarizerModels models) {
  std::scoped_lock lock(lock_);
  logger_.info("Initializing diarization system");
  // Reads the embedding network before models is moved into models_ below; in the other order it
  // would read a moved-from value.
  embeddingExtractor_ = std::make_unique<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
  std::scoped_lock lock(lock_);
  if (!embeddingExtractor_ || !models_) {
    throw DiarizerError(DiarizerErrorCase::notInitialized);
  }
  const auto frames = segmentationFrames(*models_->segmentationModel);
  // One mask whose every entry is 1, e.g. 100 ones for a "segments" shape of [1, 100, 3], so every
  // frame counts as active.
  const std::vector<std::vector<float>> masks{
      std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
  auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, kMinActivityThreshold);
  // No embedding at all becomes embeddingExtractionFailed; when there are several, only the first
  // is returned.
  if (embeddings.empty()) {
    throw DiarizerError(DiarizerErrorCase::embeddingExtractionFailed);
  }
  return std::move(embeddings.front());
}

}  // namespace voxtrel
