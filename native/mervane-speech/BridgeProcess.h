#pragma once
// The whole bridge process: reads commands from `inputFd` on a reader thread, runs the bridge on
// the calling thread, and returns the exit status once the input has ended and every event is
// written.

#include "Common/LineWriter.h"
#include "SpeechModel.h"

namespace mervane::speech {

int runBridge(int inputFd, LineWriter& out, LineWriter& err, const SpeechSettings& settings);

}  // namespace mervane::speech
