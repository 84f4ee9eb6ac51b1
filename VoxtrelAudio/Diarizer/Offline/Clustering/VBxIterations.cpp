/*
 * Runs the VBx variational updates on a flat row-major N×D feature buffer and N×S starting
 * posteriors. It first smooths and normalises the posteriors, then scales each feature by the
 * square root of the floored Phi. Each iteration uses BLAS for per-speaker frame counts and
 * weighted sums, derives invL and alpha from them, and rescores every frame against every speaker.
 * A stable softmax turns the scores into new posteriors and mixture weights, and the iteration
 * records a bound. It stops at maxIterations or when the bound changes by less than epsilon. Sizes
 * beyond int32 raise OfflineDiarizationError before any work.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxIterations.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {

namespace {

// Natural log of 2π, used in each frame's standard normal log density.
constexpr double kLogTwoPi = 1.8378770664093453;

blasint blasSize(std::size_t value, const char* name) {
  // BLAS takes int-sized dimensions, so a count above the int32 maximum is rejected here instead
  // of being truncated.
  if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw OfflineDiarizationError(OfflineDiarizationErrorCase::processingFailed,
                                  {std::string(name) + " exceeds supported range"});
  }
  return static_cast<blasint>(value);
}

// Normalises each row to sum 1; a row whose sum is not positive and finite becomes uniform.
void normaliseRows(std::vector<double>& rows, std::size_t N, std::size_t S) {
  for (std::size_t t = 0; t < N; ++t) {
    double* row = rows.data() + t * S;
    double sum = 0.0;
    for (std::size_t s = 0; s < S; ++s) {
      sum += row[s];
    }
    // A row summing to zero, a negative value or a non-finite value becomes uniform, e.g. an
    // all-zero row with S = 4 becomes 0.25 each.
    if (sum > 0.0 && std::isfinite(sum)) {
      for (std::size_t s = 0; s < S; ++s) {
        row[s] /= sum;
      }
    } else {
      std::fill(row, row + S, 1.0 / static_cast<double>(S));
    }
  }
}

// Row-wise softmax of scale × row, computed as exp(v − max) ÷ Σ.
void smoothRows(std::vector<double>& rows, std::size_t N, std::size_t S, double scale) {
  for (std::size_t t = 0; t < N; ++t) {
    double* row = rows.data() + t * S;
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < S; ++s) {
      row[s] *= scale;
      // Subtracting the row maximum below keeps the largest exponent at exp(0) = 1, so exp cannot
      // overflow.
      maximum = std::max(maximum, row[s]);
    }
    for (std::size_t s = 0; s < S; ++s) {
      row[s] = std::exp(row[s] - maximum);
    }
  }
  // Dividing by the row sum completes the softmax.
  normaliseRows(rows, N, S);
}

}  // namespace

VBxIterationResult runVBxIterations(const std::vector<double>& features, std::size_t N,
                                    std::size_t D, std::vector<double> gamma, std::size_t S,
                                    const std::vector<double>& phi,
                                    const VBxParameters& parameters) {
  const blasint n = blasSize(N, "VBx frame count");
  const blasint s = blasSize(S, "VBx speaker count");
  const blasint d = blasSize(D, "VBx feature dimension");

  // A negative initialSmoothing skips the softmax and only normalises the rows as given.
  if (parameters.initialSmoothing >= 0.0) {
    smoothRows(gamma, N, S, parameters.initialSmoothing);
  }
  // This runs whether or not smoothing ran, so unsmoothed starts also sum to 1 per row.
  normaliseRows(gamma, N, S);

  std::vector<double> pi(S, 1.0 / static_cast<double>(S));
  std::vector<double> Phi(D);
  std::vector<double> rho(N * D);
  std::vector<double> G(N);
  for (std::size_t j = 0; j < D; ++j) {
    // The 1e-12 floor keeps √Phi and the invL denominators defined for zero or negative psi.
    Phi[j] = std::max(phi[j], 1e-12);
  }
  for (std::size_t t = 0; t < N; ++t) {
    double squares = 0.0;
    for (std::size_t j = 0; j < D; ++j) {
      const double x = features[t * D + j];
      squares += x * x;
      // rho = x · √Phi. G below uses the unscaled x: G[t] = −½(‖x_t‖² + D ln 2π).
      rho[t * D + j] = x * std::sqrt(Phi[j]);
    }
    G[t] = -0.5 * (squares + static_cast<double>(D) * kLogTwoPi);
  }

  const double ratio = parameters.Fa / parameters.Fb;
  // A column of ones lets one gemv form the column sums of gamma.
  const std::vector<double> ones(N, 1.0);
  std::vector<double> counts(S);
  std::vector<double> invL(S * D);
  std::vector<double> alpha(S * D);
  std::vector<double> projection(N * S);
  std::vector<double> speakerTerm(S);
  std::vector<double> logPi(S);
  VBxIterationResult result;

  for (int iteration = 0; iteration < parameters.maxIterations; ++iteration) {
    // N_s = γᵀ·1 and Σ_t γ_ts ρ_t = γᵀρ.
    cblas_dgemv(CblasRowMajor, CblasTrans, n, s, 1.0, gamma.data(), s, ones.data(), 1, 0.0,
                counts.data(), 1);
    // alpha temporarily holds γᵀρ (S×D); the loop below scales it in place into the posterior
    // means.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s, d, n, 1.0, gamma.data(), s, rho.data(),
                d, 0.0, alpha.data(), d);
    double logInvLSum = 0.0;
    double invLSum = 0.0;
    double alphaSquares = 0.0;
    for (std::size_t k = 0; k < S; ++k) {
      double term = 0.0;
      for (std::size_t j = 0; j < D; ++j) {
        const double denominator = 1.0 + ratio * counts[k] * Phi[j];
        // A denominator at or below 1e-12 clamps invL to 1e12 instead of dividing by almost
        // nothing.
        const double value = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
        invL[k * D + j] = value;
        double& a = alpha[k * D + j];
        // alpha = Fa/Fb · invL · Σ_t γ_tk ρ_t; term collects (invL + α²)·Phi for the speaker's
        // score penalty.
        a = ratio * value * a;
        term += (value + a * a) * Phi[j];
        logInvLSum += std::log(value);
        invLSum += value;
        alphaSquares += a * a;
      }
      speakerTerm[k] = -0.5 * term;
      // Uses the previous iteration's weights; the 1e-8 floor gives an empty speaker log(1e-8) ≈
      // −18.4 rather than −∞.
      logPi[k] = std::log(std::max(pi[k], 1e-8));
    }
    // ρ·α_s for every frame and speaker.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, s, d, 1.0, rho.data(), d, alpha.data(),
                d, 0.0, projection.data(), s);

    double lseSum = 0.0;
    // pi is cleared here and refilled with posterior sums over frames, then normalised after the
    // loop.
    std::fill(pi.begin(), pi.end(), 0.0);
    for (std::size_t t = 0; t < N; ++t) {
      double* row = projection.data() + t * S;
      double maximum = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < S; ++k) {
        // Score = Fa · (ρ_t·α_k − ½ Σ (invL + α²)Phi + G_t) + log π_k.
        row[k] = parameters.Fa * (row[k] + speakerTerm[k] + G[t]) + logPi[k];
        maximum = std::max(maximum, row[k]);
      }
      double sum = 0.0;
      for (std::size_t k = 0; k < S; ++k) {
        row[k] = std::exp(row[k] - maximum);
        sum += row[k];
      }
      double* posterior = gamma.data() + t * S;
      // If the sum overflows or is NaN, the frame becomes uniform and only its maximum enters the
      // bound.
      if (sum > 0.0 && std::isfinite(sum)) {
        lseSum += maximum + std::log(sum);
        for (std::size_t k = 0; k < S; ++k) {
          posterior[k] = row[k] / sum;
        }
      } else {
        lseSum += maximum;
        std::fill(posterior, posterior + S, 1.0 / static_cast<double>(S));
      }
      for (std::size_t k = 0; k < S; ++k) {
        pi[k] += posterior[k];
      }
    }
    double total = 0.0;
    for (const double weight : pi) {
      total += weight;
    }
    for (double& weight : pi) {
      // Turns sums into weights, e.g. column sums {60, 30, 10} become {0.6, 0.3, 0.1}; a
      // non-positive or non-finite total makes them uniform.
      weight = total > 0.0 && std::isfinite(total) ? weight / total : 1.0 / static_cast<double>(S);
    }

    // Bound = Σ_t log-sum-exp + Fb/2 · (Σ log invL − Σ invL − Σ α² + S·D).
    const double elbo = lseSum + (parameters.Fb / 2.0) * (logInvLSum - invLSum - alphaSquares +
                                                          static_cast<double>(S * D));
    result.elbos.push_back(elbo);
    // At least two bounds are needed to test convergence; maxIterations ≤ 0 returns no bounds, the
    // smoothed start and uniform weights.
    if (iteration > 0) {
      const double previous = result.elbos[result.elbos.size() - 2];
      if (std::fabs(elbo - previous) < parameters.epsilon) {
        break;
      }
    }
  }
  result.gamma = std::move(gamma);
  result.pi = std::move(pi);
  return result;
}

}  // namespace voxtrel
