// MervaneMicListener: prints "mic:idle" / "mic:active..." whenever microphone use changes.

#include <csignal>
#include <exception>
#include <iostream>

#include "Common/HelpOption.h"
#include "Common/LineWriter.h"
#include "PulseAudioListener.h"

namespace {

constexpr const char* kUsage =
    "usage: MervaneMicListener\n"
    "Prints \"mic:idle\" or \"mic:active\" (with the applications using audio) on standard output\n"
    "whenever microphone use changes, until it is stopped.\n";

}  // namespace

int main(int argc, char** argv) {
  if (mervane::answerHelp(argc, argv, kUsage)) {
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    mervane::mic::PulseAudioListener listener(
        [](const std::string& line) { mervane::LineWriter::standardOutput().writeLine(line); });
    return listener.run();
  } catch (const std::exception& error) {
    std::cerr << "MervaneMicListener: " << error.what() << '\n';
    return 1;
  }
}
