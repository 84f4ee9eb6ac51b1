#pragma once
// The der-scorer command over an argument list and two streams, so that tests run it in-process.
//
//   der-scorer [--collar SECONDS] [--json] REFERENCE HYPOTHESIS
//   der-scorer --turns FILE
//
// Each file is an RTTM file or the diarizer's JSON records. Prints the error rate with missed
// speech, false alarm, confusion and the speaker mapping; with --json one compact JSON object.
// --turns prints one file's speaker turns as a table instead.

#include <iosfwd>
#include <string>
#include <vector>

namespace mervane::tools {

// Exit status: 0 after a score or --help (usage on `err`), 1 when a file cannot be scored, 2 on
// bad usage.
int runDerScorer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mervane::tools
