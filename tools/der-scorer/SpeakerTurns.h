#pragma once
// Who spoke when, as the scorer reads it: RTTM files and the diarizer's JSON records.

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace mervane::tools {

struct SpeakerTurn {
  std::string speaker;
  double start = 0;  // seconds
  double end = 0;
};

// A file the scorer cannot read, with the line at fault where there is one.
class SpeakerTurnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SPEAKER lines of an RTTM text (file, channel, onset and duration in seconds, speaker name
// in the eighth field); other line types and ";;" comments are skipped.
std::vector<SpeakerTurn> readRttm(std::istream& in);

// The segments of the diarizer's records, one JSON object per line: those of the last record
// that holds "segments" (an offline Output, or the last live snapshot). A record with "ok" false
// or an "error" event is reported as an error.
std::vector<SpeakerTurn> readDiarizerRecords(std::istream& in);

// Either of the above, told apart by the first character that is not white space ('{' for the
// diarizer's records).
std::vector<SpeakerTurn> readSpeakerTurns(const std::string& path);

}  // namespace mervane::tools
