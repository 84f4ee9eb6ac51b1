#pragma once
// Cut points of the offline mode: moments (ms) given by the host in the "--cuts" file, at which
// long segments of the clustering result are split before re-identification.

#include <cstdint>
#include <vector>

#include "CommandLine.h"
#include "Records.h"

namespace mervane::diarizer {

// The integers of the JSON array in the "--cuts" file, ascending; empty when the option is
// absent, the file unreadable or its JSON anything but an array of integers.
std::vector<std::int64_t> cutPoints(const CommandLine& commandLine);

// Each segment of at least `splitMinSegmentMs` is cut at every cut strictly inside it that leaves
// at least `splitMinPieceMs` since the previous boundary and before the end; pieces keep the
// segment's speaker and quality. `cuts` ascending; with none the segments come back unchanged.
std::vector<Segment> splitAtCuts(const std::vector<Segment>& segments,
                                 const std::vector<std::int64_t>& cuts);

}  // namespace mervane::diarizer
