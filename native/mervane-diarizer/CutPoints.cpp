/*
 * Reads the host's cut points from the JSON file named by --cuts and splits segments at them.
 * readCutPoints does the reading and throws on any unusable file. cutPoints swallows that error
 * for callers that only need the list. reportUnusableCuts reads the file again only to write the
 * reason to standard error. splitAtCuts relies on the ascending order readCutPoints returns.
 */
#include "CutPoints.h"

#include <algorithm>

#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "JsonFile.h"
#include "Settings.h"

namespace mervane::diarizer {

std::vector<std::int64_t> readCutPoints(const CommandLine& commandLine) {
  const auto path = commandLine.value("--cuts");
  if (!path) {
    return {};
  }
  const auto json = readJsonFile(*path);
  // One message covers every shape error, whether the value is not an array or any element is
  // rejected by jsonInteger.
  const auto notIntegers = [&] {
    return JsonFileError(*path + " is not a JSON array of integers (milliseconds)");
  };
  if (!json.is_array()) {
    throw notIntegers();
  }
  std::vector<std::int64_t> cuts;
  for (const auto& value : json) {
    const auto cut = jsonInteger(value);
    if (!cut) {
      throw notIntegers();
    }
    cuts.push_back(*cut);
  }
  // The list is sorted so each cut can be compared with the last boundary kept. Duplicates stay in
  // the list, and the second copy is then skipped for lying 0 ms after the first.
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::vector<std::int64_t> cutPoints(const CommandLine& commandLine) {
  try {
    return readCutPoints(commandLine);
  } catch (const JsonFileError&) {
    return {};
  }
}

void reportUnusableCuts(const CommandLine& commandLine, LineWriter& err) {
  try {
    // The list is discarded; only the exception matters here.
    readCutPoints(commandLine);
  } catch (const JsonFileError& error) {
    err.writeLine(diagnostics::cutsIgnored(error.what()));
  }
}

std::vector<Segment> splitAtCuts(const std::vector<Segment>& segments,
                                 const std::vector<std::int64_t>& cuts) {
  if (cuts.empty()) {
    return segments;
  }
  std::vector<Segment> pieces;
  for (const auto& segment : segments) {
    if (segment.endMs - segment.startMs < settings::splitMinSegmentMs) {
      pieces.push_back(segment);
      continue;
    }
    std::vector<std::int64_t> boundaries{segment.startMs};
    for (const auto cut : cuts) {
      // Example with 700 ms pieces: segment 0–5000 with cuts 600, 2000 and 4500 keeps only 2000.
      // The cut at 600 leaves too little before it, and 4500 too little after it.
      if (cut > segment.startMs && cut < segment.endMs &&
          cut - boundaries.back() >= settings::splitMinPieceMs &&
          segment.endMs - cut >= settings::splitMinPieceMs) {
        boundaries.push_back(cut);
      }
    }
    boundaries.push_back(segment.endMs);
    // Consecutive boundaries become pieces, so k kept cuts give k + 1 pieces that tile the segment
    // exactly.
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
      pieces.push_back({segment.speakerId, boundaries[i], boundaries[i + 1], segment.qualityScore});
    }
  }
  return pieces;
}

}  // namespace mervane::diarizer
