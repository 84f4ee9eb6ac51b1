/*
 * Maps speaker embeddings to PLDA features by packing them into flat row-major batches for an
 * injected model function, checking the size of its output and splitting it back into rows of
 * doubles. transform validates every length first, then, under the mutex, makes one warm-up call
 * with a zero row followed by batches of at most maxBatchSize, checking the stop token before each
 * batch. The lock covers the whole call because batchInput_ and warmupInput_ are reused between
 * calls. score is a stateless cosine on feature vectors.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Common/ErrorText.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {

PLDATransform::PLDATransform(PldaRhoModel pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      warmupInput_(static_cast<std::size_t>(embeddingDimension), 0.0f) {}

void PLDATransform::warmUp() {
  std::fill(warmupInput_.begin(), warmupInput_.end(), 0.0f);
  try {
    // Batch of one; the result is discarded, and only a std::exception is caught and logged, so a
    // failing warm-up does not stop the transform.
    model_(warmupInput_, 1);
  } catch (const std::exception& error) {
    logger_.debug("PLDA warmup skipped due to error: " + std::string(error.what()));
  }
}

std::vector<std::vector<double>> PLDATransform::runBatch(
    const std::vector<std::vector<float>>& embeddings, std::size_t first, std::size_t count) {
  // transform never asks for more than maxBatchSize rows; this guard keeps any other call within
  // the model's batch limit.
  if (count > static_cast<std::size_t>(maxBatchSize)) {
    throwOfflineError(OfflineDiarizationErrorCase::invalidBatchSize,
                      "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
                          std::to_string(count));
  }
  const auto width = static_cast<std::size_t>(embeddingDimension);
  // Rows are laid end to end, row r starting at r × 256; transform has already checked every row
  // length, so each copy fills exactly its slot.
  batchInput_.assign(count * width, 0.0f);
  for (std::size_t row = 0; row < count; ++row) {
    std::copy(embeddings[first + row].begin(), embeddings[first + row].end(),
              batchInput_.begin() + static_cast<std::ptrdiff_t>(row * width));
  }
  const std::optional<std::vector<float>> rho = model_(batchInput_, static_cast<int>(count));
  if (!rho) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "PldaRho model did not produce rho output");
  }
  const auto rhoWidth = static_cast<std::size_t>(rhoDimension);
  // Extra values are accepted and ignored; too few are an error. Example: 2 rows need 2 × 128 =
  // 256 values.
  if (rho->size() < count * rhoWidth) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "PldaRho rho output has " + std::to_string(rho->size()) +
                          " values, expected " + std::to_string(count * rhoWidth));
  }
  std::vector<std::vector<double>> rows(count);
  for (std::size_t row = 0; row < count; ++row) {
    // Row r takes output values [r × 128, r × 128 + 128).
    const auto begin = rho->begin() + static_cast<std::ptrdiff_t>(row * rhoWidth);
    rows[row].assign(begin, begin + static_cast<std::ptrdiff_t>(rhoWidth));
  }
  return rows;
}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings, std::stop_token stop) {
  // Returning before the lock means an empty input never reaches the model, not even for warm-up.
  if (embeddings.empty()) {
    return {};
  }
  // Every length is checked before any model call, so one bad row fails the call with no batch
  // run.
  for (const auto& embedding : embeddings) {
    if (embedding.size() != static_cast<std::size_t>(embeddingDimension)) {
      throwOfflineError(OfflineDiarizationErrorCase::invalidConfiguration,
                        "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                            std::to_string(embedding.size()));
    }
  }
  std::scoped_lock lock(mutex_);
  // A warm-up runs on every call, so the model sees batch sizes 1, 32, 32, 6 for 70 embeddings.
  warmUp();
  std::vector<std::vector<double>> features;
  features.reserve(embeddings.size());
  const auto batchLimit = static_cast<std::size_t>(maxBatchSize);
  for (std::size_t first = 0; first < embeddings.size(); first += batchLimit) {
    // Checked only before each batch: a stop requested during the last batch does not interrupt
    // it.
    if (stop.stop_requested()) {
      throw OfflineCancellationError();
    }
    auto rows = runBatch(embeddings, first, std::min(batchLimit, embeddings.size() - first));
    std::move(rows.begin(), rows.end(), std::back_inserter(features));
  }
  return features;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) {
  if (embedding.size() != static_cast<std::size_t>(embeddingDimension)) {
    throwOfflineError(OfflineDiarizationErrorCase::invalidConfiguration,
                      "Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
                          std::to_string(embedding.size()));
  }
  // The length is checked here for the singular message; one input row yields one output row, so
  // front() exists.
  return transform(std::vector<std::vector<float>>{embedding}).front();
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
  const auto width = static_cast<std::size_t>(rhoDimension);
  // Both vectors must hold exactly 128 values.
  if (a.size() != width || b.size() != width) {
    return 0.0;
  }
  double dot = 0.0;
  double normA = 0.0;
  double normB = 0.0;
  for (std::size_t i = 0; i < width; ++i) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  const double normProduct = std::sqrt(normA) * std::sqrt(normB);
  // A zero norm gives 0 rather than a division by zero.
  return normProduct > 0.0 ? dot / normProduct : 0.0;
}

}  // namespace voxtrel
