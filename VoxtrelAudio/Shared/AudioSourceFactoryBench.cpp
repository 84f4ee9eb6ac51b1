// Decoding speed and peak memory of the disk-backed path on long recordings, next to ffmpeg's
// own decode-and-resample of the same file. For each length (hours, default 1 and 3) it makes a
// 44.1 kHz stereo 16-bit WAV in a scratch folder, converts it to a 16 kHz mono disk-backed source
// in a child process, runs `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -y /dev/null`, and prints
// wall time and peak resident memory of both. Peak memory of the disk-backed path should not
// grow with the length.
//
// Usage: AudioSourceFactoryBench [hours...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "VoxtrelAudio/Shared/AudioSourceFactory.h"
#include "VoxtrelAudio/Shared/AudioTestFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measurement {
  double wallSeconds = 0;
  double peakMegabytes = 0;
  bool succeeded = false;
};

// Runs `work` in a child process and measures it from outside.
template <typename Work>
Measurement measureChild(Work work) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measurement m;
  m.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::perror("exec");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> hours;
  for (int i = 1; i < argc; ++i) {
    hours.push_back(std::stod(argv[i]));
  }
  if (hours.empty()) {
    hours = {1.0, 3.0};
  }
  const voxtrel::testing::ScratchFolder folder;
  std::printf("%-7s %10s | %12s %14s | %12s %14s | %s\n", "hours", "file MB", "ours wall s",
              "ours peak MB", "ffmpeg wall s", "ffmpeg peak MB", "ours / ffmpeg");
  for (const double h : hours) {
    const std::string seconds = std::to_string(h * 3600.0);
    const std::filesystem::path input = folder.path() / "long.wav";
    // A tone on the left, noise on the right: both channels carry signal.
    voxtrel::testing::runFfmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + seconds, "-f",
         "lavfi", "-i", "anoisesrc=sample_rate=44100:amplitude=0.1:duration=" + seconds,
         "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-c:a", "pcm_s16le", input.string()});
    const auto fileMegabytes = static_cast<double>(std::filesystem::file_size(input)) / 1e6;

    const Measurement ours = measureChild([&] {
      try {
        auto result = voxtrel::AudioSourceFactory(folder.path()).makeDiskBackedSource(input, 16000);
        const bool complete =
            result.source->sampleCount() > static_cast<std::int64_t>(h * 3600.0 * 16000 - 16000);
        result.source->cleanup();
        return complete;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "decode failed: %s\n", error.what());
        return false;
      }
    });
    const Measurement ffmpeg = measureChild([&] {
      return run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", input.string(), "-ac", "1",
                  "-ar", "16000", "-f", "f32le", "-y", "/dev/null"});
    });
    std::filesystem::remove(input);
    if (!ours.succeeded || !ffmpeg.succeeded) {
      std::fprintf(stderr, "a decode failed (ours %d, ffmpeg %d)\n", ours.succeeded,
                   ffmpeg.succeeded);
      return 1;
    }
    std::printf("%-7g %10.0f | %12.2f %14.1f | %12.2f %14.1f | %.2f\n", h, fileMegabytes,
                ours.wallSeconds, ours.peakMegabytes, ffmpeg.wallSeconds, ffmpeg.peakMegabytes,
                ours.wallSeconds / ffmpeg.wallSeconds);
    std::fflush(stdout);
  }
  return 0;
}
