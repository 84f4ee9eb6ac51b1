// Speed and memory of the Nemotron 3 diarizer on networks of the real model's size and shape
// (Nemotron3BenchNetwork.h; the monolithic form here), compute units `all`.
//
// Prints, for live `low` on 1, 2, 4 and all threads and for whole-file `fast128` on all threads:
// the real-time factor, the achieved GFLOP/s and its ratio to the OpenBLAS sgemm peak measured in
// the same run with the same thread count; then the resident memory of a one-hour live stream
// (small test network: the diarizer's own buffers do not depend on the network's size).
//
// usage: Nemotron3Bench [live seconds per thread count = 12] [offline seconds = 120]
//                       [memory-stream seconds = 3600]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3BenchNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double linearFlops(double rows, double in, double out) {
  return 2.0 * rows * in * out;
}

// The best OpenBLAS sgemm rate, with `threads` threads, of the encoder's largest product (packed
// frames × 512 × 2048) and of a square product of 1024.
double sgemmPeakGflops(int threads, int packedFrames) {
  openblas_set_num_threads(threads);
  struct Shape {
    int m, k, n;
  };
  double best = 0;
  for (const Shape s : {Shape{packedFrames, 512, 2048}, Shape{1024, 1024, 1024}}) {
    const std::vector<float> a(static_cast<std::size_t>(s.m) * s.k, 0.5f);
    const std::vector<float> b(static_cast<std::size_t>(s.k) * s.n, 0.25f);
    std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
    for (int repeat = 0; repeat < 5; ++repeat) {
      const auto start = Clock::now();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k,
                  b.data(), s.n, 0.0f, c.data(), s.n);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      best = std::max(best, linearFlops(s.m, s.k, s.n) / seconds / 1e9);
    }
  }
  return best;
}

std::vector<float> audio(double seconds) {
  std::mt19937 engine(9);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double pitch = (i / 40000) % 2 == 0 ? 170.0 : 390.0;
    samples[i] =
        0.3f * static_cast<float>(std::sin(2 * M_PI * pitch * i / 16000.0)) + noise(engine);
  }
  return samples;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

double chunkFlops(const Nemotron3Config& config) {
  return testing::nemotron3ChunkFlops(config);
}

void writeBundle(const Nemotron3Config& config, const fs::path& directory) {
  testing::writeNemotron3BenchBundle(config, directory);
}

void printRow(const char* label, const Nemotron3Config& config, int threads, double audioSeconds,
              double seconds, double flops) {
  const double achieved = flops / seconds / 1e9;
  const double peak = sgemmPeakGflops(threads, config.packedFrames());
  std::printf("%-16s %7d %9.1f %9.1f %7.3f %9.1f %9.1f %6.2f\n", label, threads, audioSeconds,
              seconds, seconds / audioSeconds, achieved, peak, achieved / peak);
}

void liveLow(const fs::path& folder, double seconds, const std::vector<int>& threadCounts) {
  const auto config = Nemotron3Config::low();
  writeBundle(config, folder);
  const auto samples = audio(seconds);
  for (const int threads : threadCounts) {
    openblas_set_num_threads(threads);
    Nemotron3Diarizer diarizer(config,
                               Nemotron3Models::load(config, folder, ComputeUnits::all, threads));
    diarizer.appendAudio(std::span(samples).first(17000));  // warm-up chunk, not timed
    diarizer.processBufferedAudio();
    diarizer.reset();
    int chunks = 0;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < samples.size(); at += 1600) {  // 100 ms blocks
      diarizer.appendAudio(
          std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
      chunks += static_cast<int>(diarizer.processBufferedAudio().size());
    }
    chunks += static_cast<int>(diarizer.finishStream().size());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    printRow("live low", config, threads, seconds, elapsed, chunks * chunkFlops(config));
  }
}

void offlineFast128(const fs::path& folder, double seconds, int threads) {
  const auto config = Nemotron3Config::fast128();
  writeBundle(config, folder);
  openblas_set_num_threads(threads);
  Nemotron3Diarizer diarizer(config,
                             Nemotron3Models::load(config, folder, ComputeUnits::all, threads));
  const auto samples = audio(seconds);
  diarizer.processComplete(std::span(samples).first(16000));
  const auto result = diarizer.processComplete(samples);
  const auto& profile = diarizer.lastProfile();
  printRow("offline fast128", config, threads, seconds, profile.totalSeconds,
           profile.chunkCount * chunkFlops(config));
  std::printf(
      "  %d chunks, %d frames; mel %.2f s, model %.2f s (predict %.2f s), update %.3f s;"
      " one hour extrapolated: %.0f s (goal 180 s)\n",
      profile.chunkCount, result.frameCount, profile.melSeconds, profile.inferenceSeconds,
      profile.predictSeconds, profile.stateUpdateSeconds, profile.totalSeconds * 3600.0 / seconds);
}

void streamMemory(const fs::path& folder, double seconds) {
  const auto config = Nemotron3Config::low();
  testing::writeNemotron3Bundle(config, folder);
  Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder, ComputeUnits::all));
  const auto minute = audio(60);
  std::printf(
      "one-hour live stream (small network): minute, RSS MB, held samples, held mel frames\n");
  for (int m = 0; m < static_cast<int>(seconds / 60); ++m) {
    for (std::size_t at = 0; at < minute.size(); at += 1600) {
      diarizer.appendAudio(std::span(minute).subspan(at, 1600));
      diarizer.processBufferedAudio();
    }
    if (m % 10 == 0 || m + 1 == static_cast<int>(seconds / 60)) {
      std::printf("  %4d %9.1f %9zu %6zu\n", m + 1, residentMegabytes(),
                  diarizer.frontend().bufferedSamples(), diarizer.frontend().bufferedMelFrames());
    }
  }
}

int run(double liveSeconds, double offlineSeconds, double memorySeconds) {
  modelruntime::TestFolder folder;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf(
      "per chunk: low %.1f GFLOP (%d packed frames, 0.72 s), fast128 %.1f GFLOP (%d, 10.24 s)\n",
      chunkFlops(Nemotron3Config::low()) / 1e9, Nemotron3Config::low().packedFrames(),
      chunkFlops(Nemotron3Config::fast128()) / 1e9, Nemotron3Config::fast128().packedFrames());
  std::vector<int> threadCounts{1, 2, 4};
  if (all > 4) {
    threadCounts.push_back(all);
  }
  streamMemory(folder.path() / "small", memorySeconds);
  std::printf("%-16s %7s %9s %9s %7s %9s %9s %6s\n", "case", "threads", "audio s", "time s", "RTF",
              "GFLOP/s", "sgemm", "ratio");
  liveLow(folder.path() / "low", liveSeconds, threadCounts);
  offlineFast128(folder.path() / "fast128", offlineSeconds, all);
  return 0;
}

}  // namespace
}  // namespace voxtrel

int main(int argc, char** argv) {
  const auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
  return voxtrel::run(arg(1, 12), arg(2, 120), arg(3, 3600));
}
