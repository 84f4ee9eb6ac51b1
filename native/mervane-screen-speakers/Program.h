#pragma once
// The program around the watcher: options, the self-test, the accessibility check, the tree
// dump and the watch loop. Output goes to the given writer; the result is the exit status.

#include <string>
#include <vector>

#include "Common/LineWriter.h"
#include "SpeakerWatcher.h"

namespace mervane::screen {

struct Options {
  WatchOptions watch;
  bool dumpMode = false;
  bool selftest = false;
};

// Each flag is on when its exact text is one of the arguments, in any position.
Options parseOptions(const std::vector<std::string>& arguments);

// The tile self-test on a fixed tree; true when it gives the expected tiles.
bool tileSelftest();

int runProgram(const Options& options, LineWriter& out);

}  // namespace mervane::screen
