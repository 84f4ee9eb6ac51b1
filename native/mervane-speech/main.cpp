// MervaneSpeechAnalyzer: JSON commands on standard input, transcript events on standard output,
// exit status 0 at the end of input.

#include <unistd.h>

#include <csignal>

#include "BridgeProcess.h"
#include "Common/LineWriter.h"
#include "SpeechModel.h"

int main() {
  // A host that stops reading must not end the process in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
  return mervane::speech::runBridge(STDIN_FILENO, mervane::LineWriter::standardOutput(),
                                    mervane::LineWriter::standardError(),
                                    mervane::speech::SpeechSettings::fromEnvironment());
}
