#pragma once
// Maps 256-value speaker embeddings to 128 PLDA features with the PLDA network and supplies the
// per-dimension between-speaker variances (psi) that VBx uses. The network is given as a
// function so that the runtime that runs it stays outside this type.
//
// Thread-safe: one lock guards the reused input arrays and is held for each network call.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

// Runs the PLDA network on `embeddings`, a [batch, 256] Float32 input row by row, and returns the
// values of its "rho" output (batch × 128, row by row), or nothing when the network produced no
// "rho" array. Errors of the network pass through.
using PldaRhoModel = std::function<std::optional<std::vector<float>>(
    const std::vector<float>& embeddings, int batch)>;

class PLDATransform {
 public:
  static constexpr int embeddingDimension = 256;
  static constexpr int rhoDimension = 128;
  static constexpr int maxBatchSize = 32;

  PLDATransform(PldaRhoModel pldaRhoModel, std::vector<double> psi);

  const std::vector<double>& psi() const { return psi_; }
  const std::vector<double>& phiParameters() const { return psi_; }

  // PLDA features of every embedding, in order, in batches of at most 32. Throws
  // OfflineDiarizationError on a wrong embedding length or a missing output, and
  // OfflineCancellationError when `stop` is requested before a batch.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {});
  std::vector<double> transform(const std::vector<float>& embedding);

  // Cosine similarity of two PLDA feature vectors; 0 for a wrong length or a zero norm.
  static double score(const std::vector<double>& a, const std::vector<double>& b);

 private:
  void warmUp();
  std::vector<std::vector<double>> runBatch(const std::vector<std::vector<float>>& embeddings,
                                            std::size_t first, std::size_t count);

  PldaRhoModel model_;
  std::vector<double> psi_;
  Logger logger_{"OfflinePLDA"};
  std::mutex mutex_;
  std::vector<float> batchInput_;
  std::vector<float> warmupInput_;
};

}  // namespace voxtrel
