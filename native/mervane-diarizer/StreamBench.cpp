// Memory and CPU of a long live session: the real MervaneDiarizer --stream against the local hub
// serving the engines' test networks, fed a synthetic meeting (voice, noise and pauses in a 20 s
// cycle) in 20 ms writes as fast as it reads them. Prints, every ten minutes of audio, the
// program's resident size and CPU time, then its start, end and peak resident size. Goal: the
// resident size stays flat apart from what the session keeps by design (the timeline's stored
// predictions and segments, one voice and verdict per long segment).
//
// usage: StreamBench [sortformer|nemotron = sortformer] [hours = 2] [voiceprints]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Common/Testing/ChildProcess.h"
#include "StreamTestSupport.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

namespace {

using namespace mervane::diarizer::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteSamples = 320;  // 20 ms
constexpr int kWritesPerSecond = 50;

struct ProcessUse {
  double residentMiB = 0;
  double peakMiB = 0;
  double cpuSeconds = 0;
};

double statusKiB(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + key.size() + 1);
}

ProcessUse useOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream statusFile(folder + "/status");
  const std::string status((std::istreambuf_iterator<char>(statusFile)), {});
  ProcessUse use;
  use.residentMiB = statusKiB(status, "VmRSS") / 1024.0;
  use.peakMiB = statusKiB(status, "VmHWM") / 1024.0;
  // Fields 14 and 15 of stat, after the parenthesised command name: user and system ticks.
  std::ifstream statFile(folder + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) {
      ticks += std::atof(field.c_str());
    }
  }
  use.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return use;
}

struct OutputCount {
  std::mutex lock;
  long snapshots = 0;
  long embeddings = 0;
  long errors = 0;
  std::size_t lastSnapshotBytes = 0;

  void add(const std::string& line) {
    if (line.find("\"type\":\"snapshot\"") != std::string::npos) {
      ++snapshots;
      lastSnapshotBytes = line.size();
    } else if (line.find("\"type\":\"embedding\"") != std::string::npos) {
      ++embeddings;
    } else if (line.find("\"type\":\"error\"") != std::string::npos) {
      ++errors;
    }
  }
};

void printRow(double audioMinutes, const ProcessUse& use, double wallSeconds,
              const OutputCount& count) {
  std::printf("%8.0f %10.1f %10.1f %9.1f %10ld %11ld %14zu\n", audioMinutes, use.residentMiB,
              use.cpuSeconds, wallSeconds, count.snapshots, count.embeddings,
              count.lastSnapshotBytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "sortformer";
  const double hours = argc > 2 ? std::atof(argv[2]) : 2.0;
  const bool voiceprints = argc > 3 && std::string(argv[3]) == "voiceprints";
  if ((engine != "sortformer" && engine != "nemotron") || !(hours > 0)) {
    std::fprintf(stderr, "usage: StreamBench [sortformer|nemotron] [hours > 0] [voiceprints]\n");
    return 2;
  }

  voxtrel::testing::LocalHubFixture fixture;
  serveLiveEngines(fixture);
  if (voiceprints) {
    voxtrel::testing::serveVoiceprintNetworks(fixture);
  }
  mervane::testing::ChildProcess child({MERVANE_DIARIZER_PATH, "--stream", "--engine", engine},
                                       diarizerEnvironment(fixture));
  const auto ready = child.readLine(std::chrono::seconds(120));
  if (!ready || ready->find("\"ready\"") == std::string::npos) {
    std::fprintf(stderr, "no ready event: %s\n", ready.value_or("(none)").c_str());
    return 1;
  }

  const auto cycle = rawFloats(meetingCycle());
  const std::size_t writeBytes = kWriteSamples * 4;
  const long totalWrites = static_cast<long>(hours * 3600 * kWritesPerSecond);
  const long writesPerRow = 600L * kWritesPerSecond;
  std::printf("engine %s%s, %.2f h of audio in 20 ms writes\n", engine.c_str(),
              voiceprints ? " with voiceprints" : "", hours);
  std::printf("%8s %10s %10s %9s %10s %11s %14s\n", "audio-min", "rss-MiB", "cpu-s", "wall-s",
              "snapshots", "embeddings", "snapshot-bytes");
  OutputCount count;
  const auto start = Clock::now();
  const auto wall = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const ProcessUse first = useOf(child.pid());
  ProcessUse last;
  printRow(0, first, 0, count);
  // Writing and reading run side by side: the program blocks on a full output pipe as a host's
  // would make it, and a writer that waited for it would never read. The writer only touches
  // standard input, the reader only the output.
  std::thread writer([&] {
    std::size_t offset = 0;
    for (long write = 1; write <= totalWrites; ++write) {
      child.write(cycle.substr(offset, writeBytes));
      offset = (offset + writeBytes) % cycle.size();
      if (write % writesPerRow == 0) {
        std::scoped_lock lock(count.lock);
        printRow(static_cast<double>(write) / kWritesPerSecond / 60.0, useOf(child.pid()), wall(),
                 count);
      }
    }
    last = useOf(child.pid());
    child.closeInput();
  });
  while (const auto line = child.readLine(std::chrono::seconds(300))) {
    std::scoped_lock lock(count.lock);
    count.add(*line);
  }
  writer.join();
  const auto result = child.finish(std::chrono::seconds(60));
  std::printf(
      "start %.1f MiB, end %.1f MiB, peak %.1f MiB resident; CPU %.1f s for %.0f s of audio "
      "(%.3f of real time); %ld snapshots, %ld embeddings, %ld errors; exit %d\n",
      first.residentMiB, last.residentMiB, last.peakMiB, last.cpuSeconds, hours * 3600,
      last.cpuSeconds / (hours * 3600), count.snapshots, count.embeddings, count.errors,
      result.exitCode);
  return result.exitCode;
}
