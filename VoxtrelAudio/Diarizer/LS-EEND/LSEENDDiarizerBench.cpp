// Speed of the LS-EEND engine on a network of the published model's size and shape with random
// weights (LSEENDBenchNetwork.h), at the 100 ms step: audio is fed live-like in 100 ms writes,
// each followed by process(). Prints the time per step (one model prediction), the share of the
// network in it, and the real-time factor (processing time ÷ audio time), for 16 kHz input (as
// the live session feeds it, resampled to the model's 8 kHz) and 8 kHz input. Goal: a real-time
// factor of at most 0.1 on one thread.
//
// usage: LSEENDDiarizerBench [seconds of audio = 60] [threads = 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDBenchNetwork.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"

namespace voxtrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

// Feeds `audio` in 100 ms writes, each followed by process(), then finalizes; returns seconds.
double runSession(LSEENDDiarizer& diarizer, const std::vector<float>& audio, int rate) {
  diarizer.reset();
  const std::size_t write = static_cast<std::size_t>(rate / 10);
  const auto start = Clock::now();
  for (std::size_t offset = 0; offset < audio.size(); offset += write) {
    diarizer.process(std::span(audio).subspan(offset, std::min(write, audio.size() - offset)),
                     static_cast<double>(rate));
  }
  diarizer.finalizeSession();
  return secondsSince(start);
}

}  // namespace
}  // namespace voxtrel::bench

int main(int argc, char** argv) {
  using namespace voxtrel;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  if (!(seconds > 0) || threads < 1) {
    std::fprintf(stderr, "usage: LSEENDDiarizerBench [seconds > 0] [threads >= 1]\n");
    return 2;
  }
  const LSEENDMetadata metadata = bench::realSizeMetadata();
  const modelruntime::TestFolder folder;
  const auto modelFolder = folder.path() / "ls_eend_bench_100ms.mlmodelc";
  const long long parameters = bench::writeRealSizeNetwork(modelFolder, metadata);

  modelruntime::ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  configuration.threadCount = threads;
  const auto model = std::make_shared<LSEENDModel>(
      CompiledModel(modelruntime::Model::load(modelFolder.string(), configuration)));
  LSEENDDiarizer diarizer(model);

  std::printf(
      "LS-EEND engine, 100 ms step: %lld parameters (fp16 weights, fp32 compute), "
      "%d thread(s), %.0f s of audio per run\n",
      parameters, threads, seconds);
  std::printf(
      "note: shared machine (other engineers build and test on it); load average %s. "
      "Figures are the best of 3 runs and still vary with load.\n",
      bench::loadAverage().c_str());

  // The network alone: one prediction per step on a reused input.
  LSEENDInput input(metadata);
  model->predict(input);
  const int predictions = 300;
  double predictSeconds = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = bench::Clock::now();
    for (int i = 0; i < predictions; ++i) {
      model->predict(input);
    }
    predictSeconds = std::min(predictSeconds, bench::secondsSince(start) / predictions);
  }
  std::printf("network alone: %.3f ms per step\n", predictSeconds * 1e3);

  const double stepSeconds = metadata.chunkSize * metadata.frameDurationSeconds;
  for (const int rate : {16000, metadata.sampleRate}) {
    const auto audio = testing::lseendTestAudio(static_cast<std::size_t>(seconds * rate), rate);
    bench::runSession(diarizer, std::vector<float>(audio.begin(), audio.begin() + rate), rate);
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      best = std::min(best, bench::runSession(diarizer, audio, rate));
    }
    const double steps = seconds / stepSeconds;
    std::printf(
        "%5d Hz input: %.3f ms per step (network %.0f%%), real-time factor %.4f "
        "(goal <= 0.1), %lld frames\n",
        rate, best / steps * 1e3, 100.0 * predictSeconds * steps / best, best / seconds,
        static_cast<long long>(diarizer.numFramesProcessed()));
  }
  return 0;
}
