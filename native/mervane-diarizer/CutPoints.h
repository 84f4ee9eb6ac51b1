#pragma once
// Cut points of the offline mode: moments (ms) given by the host in the "--cuts" file, at which
// long segments of the clustering result are split before re-identification.

#include <cstdint>
#include <vector>

#include "CommandLine.h"
#include "Records.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

// The integers of the JSON array in the "--cuts" file, ascending; empty when the option is
// absent. Throws JsonFileError naming the file and why when it is unreadable, too large or its
// JSON anything but an array of integers.
std::vector<std::int64_t> readCutPoints(const CommandLine& commandLine);

// The same, empty in every case that throws there.
std::vector<std::int64_t> cutPoints(const CommandLine& commandLine);

// Writes why the "--cuts" file is ignored, when it is given and cannot be used.
void reportUnusableCuts(const CommandLine& commandLine, LineWriter& err);

// Each segment of at least `splitMinSegmentMs` is cut at every cut strictly inside it that leaves
// at least `splitMinPieceMs` since the previous boundary and before the end; pieces keep the
// segment's speaker and quality. `cuts` ascending; with none the segments come back unchanged.
std::vector<Segment> splitAtCuts(const std::vector<Segment>& segments,
                                 const std::vector<std::int64_t>& cuts);

}  // namespace mervane::diarizer
