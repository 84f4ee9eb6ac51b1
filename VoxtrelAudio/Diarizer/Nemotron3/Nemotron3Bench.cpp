// Speed and memory of the Nemotron 3 diarizer on networks of the real model's size and shape
// (Nemotron3BenchNetwork.h; the monolithic graph form), compute units `all`. Each network is
// written in both attention forms: plain and as converters write it.
//
// Prints the resident memory of a one-hour live stream (small test network: the diarizer's own
// buffers do not depend on the network's size); then, for live `low` on 1, 2, 4 and all threads
// (or the counts given) and for whole-file `fast128` on all threads, in both forms: the
// real-time factor, the achieved GFLOP/s (of the products the form's result needs) and its ratio
// to the OpenBLAS sgemm peak measured right after it with the same thread count; then the same per
// processor-second (time of all the process's threads), which a machine busy with other work
// disturbs less. A length of 0 skips that part.
//
// usage: Nemotron3Bench [live seconds per thread count = 12] [offline seconds = 120]
//                       [memory-stream seconds = 3600] [thread counts, e.g. 4,8]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3BenchNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;
using testing::Nemotron3BenchForm;
using Clock = std::chrono::steady_clock;

double linearFlops(double rows, double in, double out) {
  return 2.0 * rows * in * out;
}

// Processor time of the whole process (every thread), in seconds: on a machine shared with other
// work, the work done per processor-second compares better than per wall-clock second.
double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rate {
  double wall = 0, processor = 0;  // GFLOP per wall-clock second and per processor-second
};

// The best OpenBLAS sgemm rates, with `threads` threads, of the encoder's largest product (packed
// frames × 512 × 2048) and of a square product of 1024.
Rate sgemmPeak(int threads, int packedFrames) {
  openblas_set_num_threads(threads);
  struct Shape {
    int m, k, n;
  };
  Rate best;
  for (const Shape s : {Shape{packedFrames, 512, 2048}, Shape{1024, 1024, 1024}}) {
    const std::vector<float> a(static_cast<std::size_t>(s.m) * s.k, 0.5f);
    const std::vector<float> b(static_cast<std::size_t>(s.k) * s.n, 0.25f);
    std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
    for (int repeat = 0; repeat < 5; ++repeat) {
      const auto start = Clock::now();
      const double processorStart = processorSeconds();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k,
                  b.data(), s.n, 0.0f, c.data(), s.n);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double flops = linearFlops(s.m, s.k, s.n) / 1e9;
      best.wall = std::max(best.wall, flops / seconds);
      best.processor = std::max(best.processor, flops / (processorSeconds() - processorStart));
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

// `seconds` and `processor` (seconds of all threads) of a run of `flops`.
void printRow(const char* label, const Nemotron3Config& config, int threads, double audioSeconds,
              double seconds, double processor, double flops) {
  const double achieved = flops / seconds / 1e9;
  const Rate peak = sgemmPeak(threads, config.packedFrames());
  std::printf("%-20s %7d %7.1f %7.1f %6.3f %8.1f %7.1f %6.2f %9.1f %8.1f %6.2f\n", label, threads,
              audioSeconds, seconds, seconds / audioSeconds, achieved, peak.wall,
              achieved / peak.wall, flops / processor / 1e9, peak.processor,
              flops / processor / 1e9 / peak.processor);
}

constexpr Nemotron3BenchForm kForms[] = {Nemotron3BenchForm::plain, Nemotron3BenchForm::converter};

const char* formName(Nemotron3BenchForm form) {
  return form == Nemotron3BenchForm::plain ? "plain" : "converter";
}

// Each thread count runs the plain network and then the converter-form one.
void liveLow(const fs::path& folder, double seconds, const std::vector<int>& threadCounts) {
  const auto config = Nemotron3Config::low();
  for (const Nemotron3BenchForm form : kForms) {
    testing::writeNemotron3BenchBundle(config, folder / formName(form), form);
  }
  const auto samples = audio(seconds);
  for (const int threads : threadCounts) {
    for (const Nemotron3BenchForm form : kForms) {
      openblas_set_num_threads(threads);
      Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder / formName(form),
                                                               ComputeUnits::all, threads));
      diarizer.appendAudio(std::span(samples).first(17000));  // warm-up chunk, not timed
      diarizer.processBufferedAudio();
      diarizer.reset();
      int chunks = 0;
      const auto start = Clock::now();
      const double processorStart = processorSeconds();
      for (std::size_t at = 0; at < samples.size(); at += 1600) {  // 100 ms blocks
        diarizer.appendAudio(
            std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
        chunks += static_cast<int>(diarizer.processBufferedAudio().size());
      }
      chunks += static_cast<int>(diarizer.finishStream().size());
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const std::string label = std::string("live low ") + formName(form);
      printRow(label.c_str(), config, threads, seconds, elapsed,
               processorSeconds() - processorStart,
               chunks * testing::nemotron3ChunkFlops(config, form));
    }
  }
}

void offlineFast128(const fs::path& folder, double seconds, int threads) {
  const auto config = Nemotron3Config::fast128();
  const auto samples = audio(seconds);
  for (const Nemotron3BenchForm form : kForms) {
    testing::writeNemotron3BenchBundle(config, folder / formName(form), form);
    openblas_set_num_threads(threads);
    Nemotron3Diarizer diarizer(
        config, Nemotron3Models::load(config, folder / formName(form), ComputeUnits::all, threads));
    diarizer.processComplete(std::span(samples).first(16000));
    const double processorStart = processorSeconds();
    const auto result = diarizer.processComplete(samples);
    const double processor = processorSeconds() - processorStart;
    const auto& profile = diarizer.lastProfile();
    const std::string label = std::string("fast128 ") + formName(form);
    printRow(label.c_str(), config, threads, seconds, profile.totalSeconds, processor,
             profile.chunkCount * testing::nemotron3ChunkFlops(config, form));
    std::printf(
        "  %d chunks, %d frames; mel %.2f s, model %.2f s (predict %.2f s), update %.3f s;"
        " one hour extrapolated: %.0f s (goal 180 s)\n",
        profile.chunkCount, result.frameCount, profile.melSeconds, profile.inferenceSeconds,
        profile.predictSeconds, profile.stateUpdateSeconds,
        profile.totalSeconds * 3600.0 / seconds);
  }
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

int run(double liveSeconds, double offlineSeconds, double memorySeconds,
        std::vector<int> threadCounts) {
  modelruntime::TestFolder folder;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Nemotron3BenchForm form : kForms) {
    std::printf(
        "per chunk, %s attention: low %.1f GFLOP (%d packed frames, 0.72 s), fast128 %.1f GFLOP"
        " (%d, 10.24 s)\n",
        formName(form), testing::nemotron3ChunkFlops(Nemotron3Config::low(), form) / 1e9,
        Nemotron3Config::low().packedFrames(),
        testing::nemotron3ChunkFlops(Nemotron3Config::fast128(), form) / 1e9,
        Nemotron3Config::fast128().packedFrames());
  }
  if (threadCounts.empty()) {
    threadCounts = {1, 2, 4};
    if (all > 4) {
      threadCounts.push_back(all);
    }
  }
  if (memorySeconds > 0) {
    streamMemory(folder.path() / "small", memorySeconds);
  }
  std::printf("%-20s %7s %7s %7s %6s %8s %7s %6s %9s %8s %6s\n", "case", "threads", "audio s",
              "time s", "RTF", "GFLOP/s", "sgemm", "ratio", "GFLOP/cpu", "sgemm", "ratio");
  liveLow(folder.path() / "low", liveSeconds, threadCounts);
  if (offlineSeconds > 0) {
    offlineFast128(folder.path() / "fast128", offlineSeconds, all);
  }
  return 0;
}

}  // namespace
}  // namespace voxtrel

int main(int argc, char** argv) {
  const auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
  std::vector<int> threadCounts;
  if (argc > 4) {
    std::stringstream list(argv[4]);
    for (std::string item; std::getline(list, item, ',');) {
      threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
    }
  }
  return voxtrel::run(arg(1, 12), arg(2, 120), arg(3, 3600), std::move(threadCounts));
}
