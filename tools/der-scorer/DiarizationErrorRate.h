#pragma once
// Diarization error rate of a hypothesis against a reference: missed speech, false alarm and
// speaker confusion over the reference's speech time, with the one-to-one speaker mapping that
// matches the most time (the usual NIST scoring; overlapped speech is scored).

#include <map>
#include <string>
#include <vector>

#include "tools/der-scorer/SpeakerTurns.h"

namespace mervane::tools {

struct DiarizationErrorRate {
  double referenceSeconds = 0;  // scored speech time, summed over speakers
  double missSeconds = 0;
  double falseAlarmSeconds = 0;
  double confusionSeconds = 0;
  std::map<std::string, std::string> mapping;  // reference speaker → hypothesis speaker

  // (miss + false alarm + confusion) / reference; NaN without reference speech.
  double rate() const;
};

// `collar` seconds on each side of every reference turn boundary are left out of the score.
// A speaker's overlapping turns count once.
DiarizationErrorRate scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                      const std::vector<SpeakerTurn>& hypothesis,
                                      double collar = 0);

}  // namespace mervane::tools
