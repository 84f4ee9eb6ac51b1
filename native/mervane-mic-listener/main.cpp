// MervaneMicListener: prints "mic:idle" / "mic:active..." whenever microphone use changes.

#include <csignal>
#include <exception>
#include <iostream>

#include "Common/LineWriter.h"
#include "PulseAudioListener.h"

int main() {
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
