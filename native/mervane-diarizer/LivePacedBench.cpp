// A live session at real-time pace on networks of the real size: the real MervaneDiarizer
// --stream, default settings (preset `low`, the start-up speed measurement, the fallback order),
// reading a folder of real-size Nemotron 3 networks with random weights (Nemotron3BenchNetwork.h:
// low, fast, fast32-split, c128-split; no -w8a8 networks, so those fallbacks are passed over),
// the voiceprint test networks from a local hub, fed a synthetic meeting in 20 ms writes paced to
// the wall clock. Run it under `taskset -c 0,1` (or 0-3) to give the session 2 (or 4) CPUs.
//
// Prints the preset that ran (and the fallback line, when one was written), the start-up time to
// "ready", the lag between the last audio written and the final snapshot (goal: at most 5 s),
// the "behind" lines, the child's peak resident memory and its CPU time per second of audio.
//
// usage: LivePacedBench [audio seconds = 300]

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Common/Testing/ChildProcess.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "StreamTestSupport.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3BenchNetwork.h"

namespace {

using namespace mervane::diarizer::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteSamples = 320;  // 20 ms
constexpr auto kWriteInterval = std::chrono::milliseconds(20);

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

std::string linesContaining(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos)
      found += "  " + line + "\n";
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const double audioSeconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  if (!(audioSeconds > 0)) {
    std::fprintf(stderr, "usage: LivePacedBench [audio seconds > 0]\n");
    return 2;
  }
  modelruntime::TestFolder models;
  for (const auto& config : {voxtrel::Nemotron3Config::low(), voxtrel::Nemotron3Config::fast(),
                             *voxtrel::Nemotron3Config::preset("fast32-split"),
                             *voxtrel::Nemotron3Config::preset("c128-split")}) {
    voxtrel::testing::writeNemotron3BenchBundle(config, models.path());
  }
  voxtrel::testing::LocalHubFixture fixture;
  voxtrel::testing::serveVoiceprintNetworks(fixture);

  const auto launched = Clock::now();
  mervane::testing::ChildProcess child(
      {MERVANE_DIARIZER_PATH, "--stream", "--nemotron-models", models.path().string()},
      diarizerEnvironment(fixture));
  const auto ready = child.readLine(std::chrono::seconds(600));
  if (!ready || ready->find("\"ready\"") == std::string::npos) {
    std::fprintf(stderr, "no ready event: %s\n", ready.value_or("(none)").c_str());
    return 1;
  }
  const double startupSeconds = secondsSince(launched);

  const auto cycle = rawFloats(meetingCycle());
  const std::size_t writeBytes = kWriteSamples * 4;
  const auto writes = static_cast<long>(audioSeconds * 16000 / kWriteSamples);
  std::mutex lock;
  long snapshots = 0;
  Clock::time_point lastSnapshot;
  Clock::time_point lastWrite;
  std::thread writer([&] {
    const auto start = Clock::now();
    std::size_t offset = 0;
    for (long write = 0; write < writes; ++write) {
      std::this_thread::sleep_until(start + write * kWriteInterval);
      child.write(cycle.substr(offset, writeBytes));
      offset = (offset + writeBytes) % cycle.size();
    }
    {
      std::scoped_lock guard(lock);
      lastWrite = Clock::now();
    }
    child.closeInput();
  });
  while (const auto line = child.readLine(std::chrono::seconds(600))) {
    if (line->find("\"type\":\"snapshot\"") != std::string::npos) {
      std::scoped_lock guard(lock);
      ++snapshots;
      lastSnapshot = Clock::now();
    }
  }
  writer.join();
  const auto result = child.finish(std::chrono::seconds(600));
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  std::printf("%.0f s of audio at real-time pace; ready %s after %.1f s\n", audioSeconds,
              ready->c_str(), startupSeconds);
  std::printf("%s", linesContaining(result.err, "[diarizer] Nemotron 3 preset ").c_str());
  std::printf("%s", linesContaining(result.err, "[diarizer] live engine: ").c_str());
  const std::string behind = linesContaining(result.err, " behind; dropped ");
  std::printf("falling-behind lines:%s\n%s", behind.empty() ? " none" : "", behind.c_str());
  std::printf(
      "lag from the last audio to the final snapshot: %.2f s (goal 5 s); %ld snapshots; peak "
      "resident %.0f MiB; CPU %.1f s (%.2f per second of audio); exit %d\n",
      secondsSince(lastWrite, lastSnapshot), snapshots, usage.ru_maxrss / 1024.0, cpuSeconds,
      cpuSeconds / audioSeconds, result.exitCode);
  return result.exitCode;
}
