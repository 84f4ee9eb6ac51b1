// MervaneScreenSpeakers: reports the participants and active speakers of Zoom and Google Meet
// windows, read through the accessibility interface.

#include <csignal>
#include <exception>
#include <iostream>

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Program.h"

int main(int argc, char** argv) {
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
