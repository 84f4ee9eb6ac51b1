#pragma once
// The Variational-Bayes iterations of VBx clustering (no transition model) on flat row-major
// Double buffers. Used by VBxClustering; its public headers do not see the BLAS library.

#include <cstddef>
#include <vector>

namespace voxtrel {

struct VBxParameters {
  int maxIterations = 20;
  // Stop when the evidence lower bound changes by less than this.
  double epsilon = 0.0001;
  // Acoustic scaling and speaker regularisation.
  double Fa = 0.07;
  double Fb = 0.8;
  // Softmax sharpening of the initial posteriors; negative leaves them as they are.
  double initialSmoothing = 7.0;
};

struct VBxIterationResult {
  // N × S posteriors, row by row.
  std::vector<double> gamma;
  std::vector<double> pi;
  std::vector<double> elbos;
};

// `features` is N × D, `gamma` the N × S initial posteriors, `phi` D between-speaker variances.
// Throws OfflineDiarizationError (processingFailed) when a size does not fit a signed 32-bit int.
VBxIterationResult runVBxIterations(const std::vector<double>& features, std::size_t N,
                                    std::size_t D, std::vector<double> gamma, std::size_t S,
                                    const std::vector<double>& phi,
                                    const VBxParameters& parameters);

}  // namespace voxtrel
