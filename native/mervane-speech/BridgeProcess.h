#pragma once
// The whole bridge process: reads commands from `inputFd` on a reader thread, runs the bridge on
// the calling thread, and returns the exit status once the input has ended and every event is
// written.

#include <cstddef>

#include "Common/LineWriter.h"
#include "SpeechModel.h"

namespace mervane::speech {

// The longest command line read: an "append-audio" line carries one chunk of audio as base64,
// and 8 MiB holds about 25 s of it. A longer line is answered as an invalid command.
inline constexpr std::size_t kMaxCommandLineBytes = 8 << 20;

int runBridge(int inputFd, LineWriter& out, LineWriter& err, const SpeechSettings& settings);

}  // namespace mervane::speech
