#pragma once
// The last step before segments are reported, in every mode: no segment reaches past the audio,
// and no speaker overlaps itself. Engines give each speaker slot disjoint turns, but relabelling
// (re-identification, live re-checks, unverified labels) can give one label turns that overlap,
// nest or touch, and padding can carry a turn past the end of the audio.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Records.h"

namespace mervane::diarizer {

// How the quality of joined segments is formed.
enum class JoinedQuality {
  durationWeighted,  // mean of the parts weighted by their lengths (offline confidences)
  lowest,            // the lowest part's (live: 0 marks a segment that may still change)
};

// Segments sorted by start (equal starts in their order), every end at `durationMs` at the
// latest, those starting at or after it dropped; then each speaker's overlapping or touching
// segments joined into one that spans them all. Segments labelled `notASpeaker` (speech whose
// speaker is unknown) stay apart: they may be different people.
std::vector<Segment> reportedSegments(std::vector<Segment> segments, std::int64_t durationMs,
                                      JoinedQuality quality, std::string_view notASpeaker = {});

}  // namespace mervane::diarizer
