// MervaneScreenSpeakers: reports the participants and active speakers of Zoom and Google Meet
// windows, read through the accessibility interface.

#include <csignal>
#include <exception>
#include <iostream>

#include "Common/ErrorText.h"
#include "Common/HelpOption.h"
#include "Common/LineWriter.h"
#include "Program.h"

namespace {

constexpr const char* kUsage =
    "usage: MervaneScreenSpeakers [--json] [--diff] [--context] [--dump] [--selftest]\n"
    "Reports the participants and active speakers of Zoom and Google Meet windows until stopped:\n"
    "  --json      JSON lines only, for the host      --diff     also text and class changes\n"
    "  --context   also the focused application        --dump     print the windows' trees once\n"
    "  --selftest  check the tile detection and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (mervane::answerHelp(argc, argv, kUsage)) {
    return 0;
  }
  // A host that stops reading ends the watch through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const auto options = mervane::screen::parseOptions({argv + 1, argv + argc});
    return mervane::screen::runProgram(options, mervane::LineWriter::standardOutput());
  } catch (const std::exception& error) {
    std::cerr << "MervaneScreenSpeakers: " << mervane::errorText(error) << "\n";
    return 1;
  }
}
