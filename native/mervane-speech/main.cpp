// MervaneSpeechAnalyzer: JSON commands on standard input, transcript events on standard output,
// exit status 0 at the end of input.

#include <unistd.h>

#include <csignal>

#include "BridgeProcess.h"
#include "Common/HelpOption.h"
#include "Common/LineWriter.h"
#include "SpeechModel.h"

namespace {

constexpr const char* kUsage =
    "usage: MervaneSpeechAnalyzer\n"
    "Reads JSON commands, one per line, on standard input and writes transcript events on\n"
    "standard output; ends with status 0 at the end of input.\n"
    "Environment: LC_ALL, LC_MESSAGES or LANG (the locale); MERVANE_SPEECH_MODEL_ROOT (recogniser\n"
    "models, default /usr/share/pocketsphinx/model); MERVANE_SPEECH_ENGINE=sf (classic engine).\n";

}  // namespace

int main(int argc, char** argv) {
  if (mervane::answerHelp(argc, argv, kUsage)) {
    return 0;
  }
  // A host that stops reading must not end the process in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
  return mervane::speech::runBridge(STDIN_FILENO, mervane::LineWriter::standardOutput(),
                                    mervane::LineWriter::standardError(),
                                    mervane::speech::SpeechSettings::fromEnvironment());
}
