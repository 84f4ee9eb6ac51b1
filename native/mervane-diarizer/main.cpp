// MervaneDiarizer: one run, one mode, JSON records on standard output, exit status 0 or 1.

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <exception>

#include "CommandLine.h"
#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Dispatch.h"
#include "OptionRanges.h"
#include "Records.h"
#include "Settings.h"

namespace {

// Shown on standard error for "--help" when no mode is selected; the run still ends with the
// "missing" record and status 1 that the host expects of such an argument list.
constexpr const char* kUsage =
    "usage: MervaneDiarizer --input AUDIO | --stream | --warm-up | --embed AUDIO\n"
    "                       | --identify WAV --spans SPANS.json --refs REFS.json [OPTIONS]\n"
    "Writes one JSON record per result or event on standard output; exit status 0 or 1.\n"
    "Live engine: --engine nemotron|lseend|sortformer, --preset, --variant, --step.\n"
    "Timeline: --onset, --offset, --pad-onset, --pad-offset, --min-on, --min-off.\n"
    "Offline: --offline-engine, --offline-preset, --nemotron-models DIR, --cuts CUTS.json,\n"
    "  --clustering-threshold, --fa, --fb, --max-speakers, --seg-min-on, --seg-min-off,\n"
    "  --seg-step, --min-gap, --reembed, --reid-max, --reid-margin, --no-reid.\n"
    "Verification: --no-verify, --verify-debug, --no-live-recheck.";

// A standard descriptor the parent left closed would be given to the next file opened, and
// records or lines could land in that file. /dev/null opened for reading holds its place: reads
// end at once and writes fail, so a lost result is noticed.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", O_RDONLY);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mervane::diarizer;
  // A host that stops reading must not kill the run mid-record.
  std::signal(SIGPIPE, SIG_IGN);
  holdStandardDescriptors();
  auto& out = mervane::LineWriter::standardOutput();
  auto& err = mervane::LineWriter::standardError();
  try {
    const CommandLine commandLine = withOptionsInRange(CommandLine(argc, argv), err);
    if (commandLine.flag("--help") && selectMode(commandLine) == Mode::missing) {
      err.writeLine(kUsage);
    }
    const EngineSettings engineSettings = resolveEngineSettings(commandLine);
    return run(commandLine, engineSettings, Streams{out, err});
  } catch (const std::exception& error) {
    emit(out, Output::failure("unexpected failure: " + mervane::errorText(error)));
    return 1;
  }
}
