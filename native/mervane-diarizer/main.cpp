// MervaneDiarizer: one run, one mode, JSON records on standard output, exit status 0 or 1.

#include <csignal>
#include <exception>

#include "CommandLine.h"
#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Dispatch.h"
#include "OptionFallbacks.h"
#include "Records.h"
#include "Settings.h"

int main(int argc, char** argv) {
  using namespace mervane::diarizer;
  // A host that stops reading must not kill the run mid-record.
  std::signal(SIGPIPE, SIG_IGN);
  auto& out = mervane::LineWriter::standardOutput();
  auto& err = mervane::LineWriter::standardError();
  try {
    const CommandLine commandLine(argc, argv);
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
