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
// in the eighth field); other line types and ";;" comments are skipped, and so are the lines of
// other files than `file` unless it is empty.
std::vector<SpeakerTurn> readRttm(std::istream& in, const std::string& file);
std::vector<SpeakerTurn> readRttm(std::istream& in);

// The file ids of an RTTM text's SPEAKER lines, in order of first appearance.
std::vector<std::string> readRttmFileIds(std::istream& in);

// The segments of the diarizer's records, one JSON object per line: those of the last record
// that holds "segments" (an offline Output, or the last live snapshot). A record with "ok" false
// or an "error" event is reported as an error.
std::vector<SpeakerTurn> readDiarizerRecords(std::istream& in);

// Either of the above, told apart by the first character that is not white space ('{' for the
// diarizer's records); `file` as for readRttm.
std::vector<SpeakerTurn> readSpeakerTurns(const std::string& path, const std::string& file = {});

// The RTTM file ids of a file of either kind (none for the diarizer's records).
std::vector<std::string> readFileIds(const std::string& path);

// The one recording to score, so that a reference holding several is never scored as one: the
// file id `requested`, else the hypothesis's only file, else the reference's only file (empty
// when neither names any). Throws SpeakerTurnsError when that is ambiguous or the reference
// holds no turn of the file.
std::string scoredFile(const std::vector<std::string>& referenceFiles,
                       const std::vector<std::string>& hypothesisFiles,
                       const std::string& requested);

}  // namespace mervane::tools
