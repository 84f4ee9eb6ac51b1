/*
 * Checks VBxClustering::refine against an independent plain-loop VBx on seeded random problems
 * across several Fa, Fb and iteration settings. It also covers the fallback to ones for a psi of
 * the wrong length, edge cases, and the speaker-count helpers of VBxOutput. randomProblem supplies
 * features, partly wrong warm-start labels and a psi. configWith and transformWithPsi build the
 * objects refine needs, and expectMatchesReference compares every posterior, weight and bound to a
 * relative 1e-9.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace voxtrel {
namespace {

// Independent VBx in plain loops, written from the model's equations.
struct Reference {
  // gamma is N rows of S posteriors, pi the S mixture weights, elbos one bound per iteration run.
  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  std::vector<double> elbos;
};

// Mirrors refine's set-up: labels become one-hot rows, each softmaxed after scaling by 7. It then
// alternates speaker updates and frame rescoring until the bound changes by less than epsilon or
// maxIterations is reached.
Reference referenceVBx(const std::vector<std::vector<double>>& X, const std::vector<int>& labels,
                       std::vector<double> phi, double Fa, double Fb, int maxIterations,
                       double epsilon) {
  const std::size_t N = X.size();
  const std::size_t D = X[0].size();
  if (phi.size() != D) {
    phi.assign(D, 1.0);
  }
  // Same speaker count and clamping rule as refine, but labels must cover every frame here.
  const std::size_t S =
      std::max<std::size_t>(1, std::set<int>(labels.begin(), labels.end()).size());
  std::vector<std::vector<double>> gamma(N, std::vector<double>(S, 0.0));
  for (std::size_t t = 0; t < N; ++t) {
    const int label = std::min<int>(std::max(labels[t], 0), static_cast<int>(S) - 1);
    gamma[t][static_cast<std::size_t>(label)] = 1.0;
    // A softmax of 7 × one-hot row, with the maximum subtracted before exp so the largest term is
    // exp(0) = 1.
    double top = -1e300;
    for (double& v : gamma[t]) {
      v *= 7.0;
      top = std::max(top, v);
    }
    double sum = 0.0;
    for (double& v : gamma[t]) {
      v = std::exp(v - top);
      sum += v;
    }
    for (double& v : gamma[t]) {
      v /= sum;
    }
  }
  std::vector<double> pi(S, 1.0 / S);
  Reference out;
  for (int it = 0; it < maxIterations; ++it) {
    // invL and alpha are per speaker and dimension, rebuilt from the current posteriors every
    // iteration.
    std::vector<std::vector<double>> invL(S, std::vector<double>(D));
    std::vector<std::vector<double>> alpha(S, std::vector<double>(D, 0.0));
    double elboTail = 0.0;
    for (std::size_t s = 0; s < S; ++s) {
      double Ns = 0.0;
      for (std::size_t t = 0; t < N; ++t) {
        Ns += gamma[t][s];
      }
      for (std::size_t d = 0; d < D; ++d) {
        // The same 1e-12 floor on phi as the production code, which keeps the square roots and
        // products defined.
        const double p = std::max(phi[d], 1e-12);
        // invL = 1 / (1 + Fa/Fb · N_s · φ_d): a speaker with more frames gets a smaller value.
        invL[s][d] = 1.0 / (1.0 + Fa / Fb * Ns * p);
        double weighted = 0.0;
        for (std::size_t t = 0; t < N; ++t) {
          weighted += gamma[t][s] * X[t][d] * std::sqrt(p);
        }
        // alpha = Fa/Fb · invL · Σ_t γ_ts x_td √φ_d, the speaker's weighted feature sum scaled by
        // invL.
        alpha[s][d] = Fa / Fb * invL[s][d] * weighted;
        // Collects log invL − invL − α² over all speakers and dimensions for the bound.
        elboTail += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d];
      }
    }
    double lseSum = 0.0;
    std::vector<double> nextPi(S, 0.0);
    for (std::size_t t = 0; t < N; ++t) {
      std::vector<double> v(S);
      double sq = 0.0;
      for (std::size_t d = 0; d < D; ++d) {
        sq += X[t][d] * X[t][d];
      }
      // The log density of a standard normal at the raw frame: −½(‖x‖² + D log 2π).
      const double g = -0.5 * (sq + D * std::log(2.0 * M_PI));
      for (std::size_t s = 0; s < S; ++s) {
        double dot = 0.0;
        double penalty = 0.0;
        for (std::size_t d = 0; d < D; ++d) {
          const double p = std::max(phi[d], 1e-12);
          dot += X[t][d] * std::sqrt(p) * alpha[s][d];
          penalty += (invL[s][d] + alpha[s][d] * alpha[s][d]) * p;
        }
        // The mixture weight is floored at 1e-8, so an emptied speaker scores log(1e-8) ≈ −18.4
        // rather than −∞.
        v[s] = Fa * (dot - 0.5 * penalty + g) + std::log(std::max(pi[s], 1e-8));
      }
      const double m = *std::max_element(v.begin(), v.end());
      double sum = 0.0;
      for (double value : v) {
        sum += std::exp(value - m);
      }
      // Log-sum-exp of the frame's scores, summed over frames into the bound.
      lseSum += m + std::log(sum);
      for (std::size_t s = 0; s < S; ++s) {
        gamma[t][s] = std::exp(v[s] - m) / sum;
        nextPi[s] += gamma[t][s];
      }
    }
    double total = 0.0;
    for (double w : nextPi) {
      total += w;
    }
    for (std::size_t s = 0; s < S; ++s) {
      pi[s] = nextPi[s] / total;
    }
    // Bound = Σ log-sum-exp + Fb/2 · (tail + S·D).
    out.elbos.push_back(lseSum + Fb / 2.0 * (elboTail + static_cast<double>(S * D)));
    // Stopping is possible from the second iteration on, so maxIterations 1 always yields exactly
    // one bound.
    if (it > 0 && std::fabs(out.elbos.back() - out.elbos[out.elbos.size() - 2]) < epsilon) {
      break;
    }
  }
  out.gamma = gamma;
  out.pi = pi;
  return out;
}

PLDATransform transformWithPsi(std::vector<double> psi) {
  // The projection function only returns an empty vector; VBxClustering's constructor reads just
  // the psi.
  return PLDATransform([](const std::vector<float>&, int) { return std::vector<float>(); },
                       std::move(psi));
}

// Starts from the default config and overrides only Fa, Fb and the iteration cap, so the
// convergence tolerance stays at its default.
OfflineDiarizerConfig configWith(double Fa, double Fb, int maxIterations) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.clustering.warmStartFa = Fa;
  config.clustering.warmStartFb = Fb;
  config.vbx.maxIterations = maxIterations;
  return config;
}

void expectRelativelyEqual(double expected, double actual) {
  EXPECT_LE(std::fabs(expected - actual),
            1e-9 * std::max(std::fabs(expected), std::fabs(actual)) + 1e-300)
      << expected << " vs " << actual;
}

void expectMatchesReference(const Reference& reference, const VBxOutput& output) {
  // Sizes are asserted first, so a difference in iteration count stops the comparison before any
  // element is indexed.
  ASSERT_EQ(reference.gamma.size(), output.gamma.size());
  ASSERT_EQ(reference.elbos.size(), output.elbos.size());
  ASSERT_EQ(reference.pi.size(), output.pi.size());
  for (std::size_t t = 0; t < reference.gamma.size(); ++t) {
    ASSERT_EQ(reference.gamma[t].size(), output.gamma[t].size());
    for (std::size_t s = 0; s < reference.gamma[t].size(); ++s) {
      expectRelativelyEqual(reference.gamma[t][s], output.gamma[t][s]);
    }
  }
  for (std::size_t s = 0; s < reference.pi.size(); ++s) {
    expectRelativelyEqual(reference.pi[s], output.pi[s]);
  }
  for (std::size_t i = 0; i < reference.elbos.size(); ++i) {
    expectRelativelyEqual(reference.elbos[i], output.elbos[i]);
  }
}

struct RandomProblem {
  std::vector<std::vector<double>> features;
  std::vector<int> labels;
  std::vector<double> psi;
};

// Features around `speakers` random means `separation` apart per dimension (noise 1), with
// warm-start labels that are partly wrong.
RandomProblem randomProblem(std::size_t n, std::size_t d, int speakers, unsigned seed,
                            double separation = 2.0) {
  // A fixed seed makes every problem reproducible across runs.
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.05, 3.0);
  std::uniform_int_distribution<int> pick(0, speakers - 1);
  std::vector<std::vector<double>> means(static_cast<std::size_t>(speakers),
                                         std::vector<double>(d));
  for (auto& mean : means) {
    for (double& v : mean) {
      v = separation * normal(random);
    }
  }
  RandomProblem problem;
  for (std::size_t t = 0; t < n; ++t) {
    const int speaker = pick(random);
    std::vector<double> row(d);
    for (std::size_t j = 0; j < d; ++j) {
      row[j] = means[static_cast<std::size_t>(speaker)][j] + normal(random);
    }
    problem.features.push_back(row);
    // Frames 0, 7, 14 and so on get a fresh random label, which can still coincide with the true
    // speaker.
    problem.labels.push_back(t % 7 == 0 ? pick(random) : speaker);
  }
  for (std::size_t j = 0; j < d; ++j) {
    // Each psi entry is drawn from [0.05, 3), away from the 1e-12 floor.
    problem.psi.push_back(uniform(random));
  }
  return problem;
}

TEST(VBxClusteringTest, MatchesAStraightforwardImplementationOnRandomData) {
  struct Case {
    std::size_t n;
    std::size_t d;
    int speakers;
    double separation;
    double Fa;
    double Fb;
    int maxIterations;
    unsigned seed;
    // Posteriors strictly between 0.001 and 0.999 expected, so that they are really compared.
    bool soft;
  };
  // Fields in order: n, d, speakers, separation, Fa, Fb, maxIterations, seed, soft. Only the
  // second case, with wide separation and small Fa, is not expected to give soft posteriors.
  const Case cases[] = {
      {200, 128, 4, 0.6, 0.1, 0.8, 20, 16, true},
      {200, 128, 4, 2.0, 0.07, 0.8, 20, 17, false},
      {150, 16, 3, 1.0, 0.3, 17.0, 20, 18, true},
      {97, 31, 5, 0.5, 1.0, 1.0, 10, 19, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto problem = randomProblem(c.n, c.d, c.speakers, c.seed, c.separation);
    const VBxClustering vbx(configWith(c.Fa, c.Fb, c.maxIterations), transformWithPsi(problem.psi));
    const auto output = vbx.refine(problem.features, problem.labels);
    const auto reference = referenceVBx(problem.features, problem.labels, problem.psi, c.Fa, c.Fb,
                                        c.maxIterations, 0.0001);
    expectMatchesReference(reference, output);
    // More than one bound shows at least two iterations ran before stopping.
    EXPECT_GT(output.elbos.size(), 1u);
    std::size_t softCount = 0;
    for (std::size_t t = 0; t < output.gamma.size(); ++t) {
      const auto& row = output.gamma[t];
      const int best = static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
      // std::max_element also returns the first maximum, so this agrees with refine's tie rule.
      EXPECT_EQ(best, output.hardClusters.at(0).at(t));
      softCount += static_cast<std::size_t>(
          std::count_if(row.begin(), row.end(), [](double g) { return g > 1e-3 && g < 0.999; }));
    }
    if (c.soft) {
      // softCount counts entries rather than frames, out of n·S in total.
      EXPECT_GT(softCount, c.n / 2);
    }
    // refine never re-clusters, so it leaves the adjustment flag unset and centroids empty.
    EXPECT_FALSE(output.wasAdjusted);
    EXPECT_TRUE(output.centroids.empty());
  }
}

TEST(VBxClusteringTest, PsiOfWrongLengthFallsBackToOnes) {
  const auto problem = randomProblem(60, 128, 3, 5);
  const std::vector<double> shortPsi(127, 0.5);
  const VBxClustering vbx(configWith(0.07, 0.8, 20), transformWithPsi(shortPsi));
  ::testing::internal::CaptureStderr();
  const auto output = vbx.refine(problem.features, problem.labels);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("PLDA psi dimension (127) mismatches rho dimension (128); falling back to "
                     "identity"));
  // The reference is given all ones, matching the fallback that refine should apply.
  expectMatchesReference(referenceVBx(problem.features, problem.labels,
                                      std::vector<double>(128, 1.0), 0.07, 0.8, 20, 0.0001),
                         output);
}

TEST(VBxClusteringTest, EdgeCases) {
  const auto problem = randomProblem(12, 8, 2, 9);
  {
    SCOPED_TRACE("Fa = Fb and one iteration give exactly one bound");
    const VBxClustering vbx(configWith(0.5, 0.5, 1), transformWithPsi(problem.psi));
    const auto output = vbx.refine(problem.features, problem.labels);
    // One iteration gives one bound, because the convergence check never runs on the first
    // iteration.
    EXPECT_EQ(1u, output.elbos.size());
    expectMatchesReference(
        referenceVBx(problem.features, problem.labels, problem.psi, 0.5, 0.5, 1, 0.0001), output);
  }
  {
    SCOPED_TRACE("labels 0, 0, 2 give two speakers, 2 clamped to speaker 1");
    const std::vector<std::vector<double>> features(problem.features.begin(),
                                                    problem.features.begin() + 3);
    const std::vector<int> labels = {0, 0, 2};
    const VBxClustering vbx(configWith(0.07, 0.8, 1), transformWithPsi(problem.psi));
    const auto output = vbx.refine(features, labels);
    EXPECT_EQ(2, output.numClusters);
    // The reference clamps label 2 into column 1 the same way, so posteriors must match column for
    // column.
    expectMatchesReference(referenceVBx(features, labels, problem.psi, 0.07, 0.8, 1, 0.0001),
                           output);
  }
  {
    SCOPED_TRACE("one speaker");
    const VBxClustering vbx(configWith(0.07, 0.8, 20), transformWithPsi(problem.psi));
    // All labels 0 give S = 1, so every softmax row is exactly {1.0} and the single weight is
    // exactly 1.
    const auto output = vbx.refine(problem.features, std::vector<int>(problem.features.size(), 0));
    EXPECT_EQ(1, output.numClusters);
    EXPECT_EQ(std::vector<double>{1.0}, output.pi);
    for (const auto& row : output.gamma) {
      EXPECT_EQ(std::vector<double>{1.0}, row);
    }
  }
  {
    SCOPED_TRACE("no features and empty features");
    const VBxClustering vbx(configWith(0.07, 0.8, 20), transformWithPsi(problem.psi));
    // No rows, and three empty rows of width 0, both return the default output; the labels {0, 1,
    // 2} are never read.
    for (const auto& features :
         {std::vector<std::vector<double>>{}, std::vector<std::vector<double>>(3)}) {
      const auto output = vbx.refine(features, {0, 1, 2});
      EXPECT_EQ(0, output.numClusters);
      EXPECT_TRUE(output.gamma.empty());
      EXPECT_TRUE(output.pi.empty());
      EXPECT_TRUE(output.hardClusters.empty());
      EXPECT_TRUE(output.elbos.empty());
    }
  }
}

TEST(VBxClusteringTest, OutputCounts) {
  VBxOutput output;
  output.numClusters = 3;
  // With no pi and no gamma, both counts fall back to numClusters.
  EXPECT_EQ(3, output.activeClusterCount());
  EXPECT_EQ(3, output.assignedClusterCount());
  output.pi = {0.5, 1e-8, 0.5};
  // The weight of 1e-8 is not counted as active, leaving 2 of 3.
  EXPECT_EQ(2, output.activeClusterCount());
  output.gamma = {{0.2, 0.2, 0.6}, {0.5, 0.5, 0.0}, {0.1, 0.8, 0.1}};
  // Row argmaxes 2, 0 and 1 cover three speakers; the 0.5/0.5 tie goes to speaker 0.
  EXPECT_EQ(3, output.assignedClusterCount());
  output.gamma = {{0.4, 0.4, 0.2}, {0.9, 0.05, 0.05}};
  // Both rows take speaker 0, the first row by the tie rule, so only one speaker is assigned.
  EXPECT_EQ(1, output.assignedClusterCount());
}

}  // namespace
}  // namespace voxtrel
