// AHC warm start plus VBx refinement on a three-hour meeting's worth of embeddings (5,000), with
// wall time and peak resident memory of the clustering alone. Usage: OfflineClusteringBench [n]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/AHCClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident set in kB since the last reset (VmHWM).
long peakResidentKb() {
  // Reads the Linux per-process status file; the value is in kB, and −1 means the file or the
  // VmHWM line was not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // Skips the six characters of "VmHWM:"; strtol skips the following spaces and stops before "
      // kB".
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

void resetPeakResident() {
  // Writing 5 to clear_refs resets the kernel's peak resident counter, so later VmHWM readings
  // cover only what follows.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Draws one Gaussian mean per speaker, then gives each row its turn's mean plus `spread` times
// unit normal noise.
std::vector<std::vector<double>> speakerData(std::size_t n, std::size_t d, int speakers,
                                             double spread, std::mt19937_64& random) {
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> means(static_cast<std::size_t>(speakers),
                                         std::vector<double>(d));
  for (auto& mean : means) {
    for (double& v : mean) {
      v = normal(random);
    }
  }
  std::vector<std::vector<double>> rows(n, std::vector<double>(d));
  for (std::size_t i = 0; i < n; ++i) {
    // Speakers take turns in long stretches, as in a meeting.
    const auto& mean = means[(i / 40) % static_cast<std::size_t>(speakers)];
    for (std::size_t j = 0; j < d; ++j) {
      rows[i][j] = mean[j] + spread * normal(random);
    }
  }
  return rows;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument sets the embedding count; an unparsable value gives 0.
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  // Fixed seed, so the data and therefore the cluster counts repeat between runs.
  std::mt19937_64 random(1);
  const auto embeddings = speakerData(n, 256, 8, 0.6, random);
  // A separate 128-value set is given to VBx as rho directly, with the same speaker turns as the
  // embeddings.
  const auto rho = speakerData(n, 128, 8, 1.0, random);
  // The model function returns no output; refine receives rho ready-made, and psi is 128 values of
  // 1.5.
  const voxtrel::PLDATransform plda(
      [](const std::vector<float>&, int) { return std::optional<std::vector<float>>(); },
      std::vector<double>(128, 1.5));
  const voxtrel::VBxClustering vbx(voxtrel::OfflineDiarizerConfig::defaultConfig(), plda);
  const voxtrel::AHCClustering ahc;

  // Taken before the reset, this peak includes generating the data; after the reset the reading is
  // close to the current resident size.
  const long baselineKb = peakResidentKb();
  resetPeakResident();
  const long residentKb = peakResidentKb();
  auto start = Clock::now();
  const auto labels = ahc.cluster(embeddings, 0.6);
  const double ahcSeconds = seconds(start);
  start = Clock::now();
  const auto output = vbx.refine(rho, labels);
  const double vbxSeconds = seconds(start);
  const long peakKb = peakResidentKb();

  // Size of an n × n matrix of doubles, for comparison only: 5000² × 8 bytes = 200 MB.
  const double matrixMb = static_cast<double>(n) * static_cast<double>(n) * 8.0 / 1e6;
  std::printf("embeddings: %zu (256-dim for AHC, 128-dim for VBx)\n", n);
  std::printf("AHC: %.3f s, %zu clusters\n", ahcSeconds,
              std::set<int>(labels.begin(), labels.end()).size());
  // The iteration count is the number of ELBO values recorded by refine.
  std::printf("VBx: %.3f s, %zu iterations, %d active speakers\n", vbxSeconds, output.elbos.size(),
              output.activeClusterCount());
  std::printf(
      "peak resident during clustering: %.1f MB above the %.1f MB already resident "
      "(input data peak before: %.1f MB)\n",
      static_cast<double>(peakKb - residentKb) / 1e3, static_cast<double>(residentKb) / 1e3,
      static_cast<double>(baselineKb) / 1e3);
  std::printf("a full n x n distance matrix would take %.1f MB\n", matrixMb);
  return 0;
}
