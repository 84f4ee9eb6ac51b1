// MervaneDiarizer: one run, one mode, JSON records on standard output, exit status 0 or 1.

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <exception>

#include "CommandLine.h"
#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Dispatch.h"
#include "OptionFallbacks.h"
#include "OptionRanges.h"
#include "Records.h"
#include "Settings.h"

namespace {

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
      err.writeLine(usageText());
    }
    const EngineSettings engineSettings = resolveEngineSettings(commandLine);
    for (const auto& line : optionFallbackNotes(commandLine)) {
      err.writeLine(line);
    }
    return run(commandLine, engineSettings, Streams{out, err});
  } catch (const std::exception& error) {
    emit(out, Output::failure("unexpected failure: " + mervane::errorText(error)));
    return 1;
  }
}
