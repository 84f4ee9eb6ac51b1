/*
 * Clips segments to the audio length and merges each speaker's overlapping or touching segments,
 * working on a copy sorted by start. A map from each speaker to the index of that speaker's latest
 * reported segment means each new segment is compared only with the one segment it could join.
 */
#include "SegmentPostProcessing.h"

#include <algorithm>
#include <map>
#include <string>

namespace mervane::diarizer {

namespace {

// Under durationWeighted, each part's score is weighted by its length: 1000 ms at 1.0 and 2500 ms
// at 0.5 give 2250/3500, about 0.643. When both parts are empty, the plain mean is used to avoid
// dividing by zero.
double joined(const Segment& into, const Segment& part, JoinedQuality rule) {
  if (rule == JoinedQuality::lowest) {
    return std::min(into.qualityScore, part.qualityScore);
  }
  const auto a = static_cast<double>(into.endMs - into.startMs);
  const auto b = static_cast<double>(part.endMs - part.startMs);
  return a + b > 0 ? (a * into.qualityScore + b * part.qualityScore) / (a + b)
                   : (into.qualityScore + part.qualityScore) / 2;
}

}  // namespace

std::vector<Segment> reportedSegments(std::vector<Segment> segments, std::int64_t durationMs,
                                      JoinedQuality quality, std::string_view notASpeaker) {
  sortByStart(segments);
  std::vector<Segment> reported;
  // Index in `reported` of each speaker's latest segment.
  std::map<std::string, std::size_t> latest;
  for (auto& segment : segments) {
    // Segments starting at or after the end are dropped, and the rest are clipped. In 30000 ms of
    // audio, a turn from 29000 to 10737458176 ms ends at 30000.
    if (segment.startMs >= durationMs) {
      continue;
    }
    segment.endMs = std::min(segment.endMs, durationMs);
    const auto found = latest.find(segment.speakerId);
    // Because segments arrive in start order, only the speaker's latest reported segment can reach
    // this one. A start equal to its end counts as touching, so 0–1000 and 1000–2000 join but
    // 0–1000 and 1001–2000 do not.
    if (found != latest.end() && segment.startMs <= reported[found->second].endMs &&
        (notASpeaker.empty() || segment.speakerId != notASpeaker)) {
      auto& into = reported[found->second];
      into.qualityScore = joined(into, segment, quality);
      // max keeps a nested segment from shortening the segment that contains it.
      into.endMs = std::max(into.endMs, segment.endMs);
      continue;
    }
    // A speaker's first segment, a segment after a gap, and every segment labelled notASpeaker
    // start a new entry, which becomes that label's latest.
    latest[segment.speakerId] = reported.size();
    reported.push_back(std::move(segment));
  }
  return reported;
}

}  // namespace mervane::diarizer
