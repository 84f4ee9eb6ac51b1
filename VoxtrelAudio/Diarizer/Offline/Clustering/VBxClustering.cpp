/*
 * Refines warm-start speaker labels with VBx and, on request, re-clusters to meet speaker-count
 * limits. refine turns the labels into one-hot posteriors and packs the features into a row-major
 * N×D buffer. It then runs runVBxIterations and reads back per-frame posteriors, argmax hard
 * labels, mixture weights and per-iteration bounds. applyConstraints takes such an output and,
 * when its speaker count lies outside the limits, replaces the hard labels and centroids with the
 * lowest-inertia k-means run at the nearer limit. Both methods are const and share only the config
 * and psi copied at construction.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/KMeansClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxIterations.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"

namespace voxtrel {

namespace {

// Iteration cap handed to every k-means run; kReclusterSeeds below is the number of seeds tried, 0
// through 9.
constexpr int kReclusterIterations = 100;
constexpr std::uint64_t kReclusterSeeds = 10;

// Returns the first index holding the largest value, because the strict `>` keeps the earlier
// index on ties: {0.5, 0.5} gives 0. A count of 0 or 1 returns 0 without comparing.
int argMax(const double* row, std::size_t count) {
  std::size_t best = 0;
  for (std::size_t s = 1; s < count; ++s) {
    if (row[s] > row[best]) {
      best = s;
    }
  }
  return static_cast<int>(best);
}

// Sum of squared distances of the normalised embeddings to their centroids.
double inertia(const std::vector<std::vector<double>>& embeddings,
               const KMeansClustering::Result& run) {
  double total = 0.0;
  // Bounded by both sizes, so surplus embeddings or surplus labels are ignored rather than read
  // out of range.
  for (std::size_t i = 0; i < embeddings.size() && i < run.clusters.size(); ++i) {
    const int label = run.clusters[i];
    // A label with no matching centroid adds nothing to the total.
    if (label < 0 || static_cast<std::size_t>(label) >= run.centroids.size()) {
      continue;
    }
    const auto& centroid = run.centroids[static_cast<std::size_t>(label)];
    const auto& x = embeddings[i];
    if (centroid.size() != x.size()) {
      // A dimension mismatch pushes the total to at least the largest double, so this run can
      // never pass the `value < bestInertia` test in applyConstraints.
      total += std::numeric_limits<double>::max();
      continue;
    }
    double squared = 0.0;
    for (const double value : x) {
      squared += value * value;
    }
    const double norm = std::sqrt(squared);
    // Each embedding is scaled to unit length before comparison, e.g. {3, 4} has norm 5 and
    // becomes {0.6, 0.8}; a near-zero vector is compared unscaled to avoid dividing by zero.
    const double scale = norm > 1e-10 ? 1.0 / norm : 1.0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double diff = x[j] * scale - centroid[j];
      total += diff * diff;
    }
  }
  return total;
}

}  // namespace

// psi_ is a vector member, so it holds its own copy of the values and the transform need not
// outlive this object.
VBxClustering::VBxClustering(OfflineDiarizerConfig config, const PLDATransform& pldaTransform)
    : config_(std::move(config)), psi_(pldaTransform.psi()) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int>& initialClusters) const {
  // No frames gives a default output, which the tests show has numClusters 0 and every vector
  // empty.
  if (rhoFeatures.empty()) {
    return {};
  }
  const std::size_t N = rhoFeatures.size();
  // D comes from the first row; later rows are zero-padded or truncated to D when copied below.
  const std::size_t D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return {};
  }
  std::vector<double> phi = psi_;
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) +
                    ") mismatches rho dimension (" + std::to_string(D) +
                    "); falling back to identity");
    // A psi of the wrong length is replaced by all ones, so every dimension is weighted equally.
    phi.assign(D, 1.0);
  }
  // S counts distinct labels, at least 1. Labels are clamped, not renumbered: {0, 0, 2} gives S =
  // 2 and label 2 lands in column 1, while {5, 7} gives S = 2 with both in column 1.
  const std::size_t S = std::max<std::size_t>(
      1, std::set<int>(initialClusters.begin(), initialClusters.end()).size());
  logger_.debug("VBx warm start clusters: " + std::to_string(S) +
                " histogram: " + histogramText(initialClusters));

  std::vector<double> initial(N * S, 0.0);
  for (std::size_t t = 0; t < N; ++t) {
    // Without labels every frame starts uniform, e.g. 0.5/0.5 for S = 1… the set is empty, so S =
    // 1 and each row is {1.0}.
    if (initialClusters.empty()) {
      std::fill_n(initial.begin() + static_cast<std::ptrdiff_t>(t * S), S, 1.0 / S);
      continue;
    }
    // Frames past the end of the label list start in column 0.
    const int label = t < initialClusters.size() ? initialClusters[t] : 0;
    initial[t * S +
            static_cast<std::size_t>(std::clamp<long>(label, 0, static_cast<long>(S) - 1))] = 1.0;
  }
  std::vector<double> features(N * D, 0.0);
  for (std::size_t t = 0; t < N; ++t) {
    std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()),
                features.begin() + static_cast<std::ptrdiff_t>(t * D));
  }

  VBxIterationResult run;
  // The trailing 7.0 scales each one-hot row before a softmax, so the labelled speaker starts
  // about e^7 ≈ 1097 times as likely as each other one: with S = 2 that is roughly 0.9991 against
  // 0.0009.
  const VBxParameters parameters{config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                                 config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                                 7.0};
  try {
    // runVBxIterations takes the posteriors by value, so `initial` is still intact if it throws.
    run = runVBxIterations(features, N, D, initial, S, phi, parameters);
  } catch (const std::exception& error) {
    logger_.error("VBx failed to prepare BLAS arguments: " + std::string(error.what()));
    // The fallback keeps the unsmoothed one-hot warm start, uniform weights and no bounds, so the
    // hard labels below equal the warm-start labels after clamping.
    run = {std::move(initial), std::vector<double>(S, 1.0 / static_cast<double>(S)), {}};
  }

  VBxOutput output;
  output.gamma.resize(N);
  std::vector<int> hard(N);
  for (std::size_t t = 0; t < N; ++t) {
    const auto row = run.gamma.begin() + static_cast<std::ptrdiff_t>(t * S);
    output.gamma[t].assign(row, row + static_cast<std::ptrdiff_t>(S));
    // Hard labels are the argmax of each posterior row, with ties going to the lowest speaker
    // index.
    hard[t] = argMax(output.gamma[t].data(), S);
  }
  if (run.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [low, high] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger_.debug("VBx mixture weights – min: " + shortestText(*low) +
                  ", max: " + shortestText(*high) + ", count: " + std::to_string(S));
  }
  output.pi = std::move(run.pi);
  // hardClusters holds one labelling, wrapped in an outer vector.
  output.hardClusters = {std::move(hard)};
  // numClusters is S even when some speakers end with negligible weight; activeClusterCount and
  // assignedClusterCount are what discount those.
  output.numClusters = static_cast<int>(S);
  output.elbos = std::move(run.elbos);
  return output;
}

VBxOutput VBxClustering::applyConstraints(
    const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
    const std::optional<SpeakerCountConstraints>& constraints) const {
  // Without constraints the VBx output is returned unchanged.
  if (!constraints) {
    return output;
  }
  const int low = constraints->minSpeakers;
  const int high = constraints->maxSpeakers;
  const auto inside = [&](int count) { return count >= low && count <= high; };
  const int assigned = output.assignedClusterCount();
  // The active count is checked only when the assigned count is in bounds. With bounds [2, 4]:
  // assigned 3 and active 5 give detected 5 and target 4; assigned 1 gives detected 1 and target
  // 2.
  const int detected = inside(assigned) ? output.activeClusterCount() : assigned;
  if (inside(detected)) {
    return output;
  }
  const int target = detected < low ? low : high;
  logger_.info("Speaker count " + std::to_string(detected) + " outside bounds [" +
               std::to_string(low) + ", " + std::to_string(high) + "]; re-clustering to " +
               std::to_string(target));

  const KMeansClustering kmeans;
  // When target is not below the number of embeddings, this seed-0 run is kept without trying
  // other seeds.
  KMeansClustering::Result chosen =
      kmeans.clusterWithCentroids(trainingEmbeddings, target, kReclusterIterations, 0);
  if (static_cast<std::size_t>(target) < trainingEmbeddings.size()) {
    // The lowest seed wins ties; seed 0 stands when no run has a finite inertia.
    double bestInertia = std::numeric_limits<double>::max();
    KMeansClustering::Result best = chosen;
    for (std::uint64_t seed = 0; seed < kReclusterSeeds; ++seed) {
      // Seed 0 reuses the run already computed instead of repeating it.
      auto run = seed == 0 ? chosen
                           : kmeans.clusterWithCentroids(trainingEmbeddings, target,
                                                         kReclusterIterations, seed);
      const double value = inertia(trainingEmbeddings, run);
      if (value < bestInertia) {
        bestInertia = value;
        best = std::move(run);
      }
    }
    chosen = std::move(best);
  }

  // Only the hard labels, centroids, count and flags are replaced; gamma, pi and elbos still
  // describe the S VBx speakers, so their width can differ from the new numClusters.
  VBxOutput adjusted = output;
  adjusted.hardClusters = {std::move(chosen.clusters)};
  adjusted.centroids = std::move(chosen.centroids);
  adjusted.numClusters = target;
  adjusted.wasAdjusted = true;
  adjusted.originalClusterCount = detected;
  return adjusted;
}

}  // namespace voxtrel
