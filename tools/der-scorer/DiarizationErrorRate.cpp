/*
 * Scores hypothesis speaker turns against reference turns. Each side's turns are grouped by
 * speaker and merged into disjoint intervals. Every interval edge and collar edge becomes a cut,
 * so between neighbouring cuts no speaker starts or stops. Each such piece outside the collars
 * records who speaks on either side and adds its length to a reference × hypothesis co-speaking
 * matrix. A maximum-score one-to-one assignment on that matrix gives the speaker mapping, and a
 * second pass over the pieces adds up miss, false alarm and confusion.
 */
#include "tools/der-scorer/DiarizationErrorRate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "VoxtrelAudio/Diarizer/HungarianAssignment.h"

namespace mervane::tools {

namespace {

using Interval = std::pair<double, double>;

// Sorted, non-overlapping union of the intervals.
std::vector<Interval> merged(std::vector<Interval> intervals) {
  // Sorting by start lets a single pass merge. Intervals that touch also merge: [0, 10] and [10,
  // 20] become [0, 20].
  std::sort(intervals.begin(), intervals.end());
  std::vector<Interval> result;
  for (const Interval& i : intervals) {
    // Empty and reversed intervals are dropped.
    if (i.second <= i.first) {
      continue;
    }
    if (!result.empty() && i.first <= result.back().second) {
      result.back().second = std::max(result.back().second, i.second);
    } else {
      result.push_back(i);
    }
  }
  return result;
}

// Each speaker's speech as a merged interval list; `names` lists the speakers in order.
std::vector<std::vector<Interval>> speechBySpeaker(const std::vector<SpeakerTurn>& turns,
                                                   std::vector<std::string>& names) {
  // std::map orders speakers by name, so each speaker's index matches its position in `names`.
  std::map<std::string, std::vector<Interval>> bySpeaker;
  for (const SpeakerTurn& turn : turns) {
    bySpeaker[turn.speaker].emplace_back(turn.start, turn.end);
  }
  std::vector<std::vector<Interval>> speech;
  for (auto& [name, intervals] : bySpeaker) {
    names.push_back(name);
    speech.push_back(merged(std::move(intervals)));
  }
  return speech;
}

bool covers(const std::vector<Interval>& intervals, double t) {
  // upper_bound finds the first interval starting after t. The one before it starts at or before t
  // and covers t only if it ends after t, so ends are exclusive.
  const auto after = std::upper_bound(intervals.begin(), intervals.end(), Interval{t, 1e300});
  return after != intervals.begin() && std::prev(after)->second > t;
}

}  // namespace

double DiarizationErrorRate::rate() const {
  if (referenceSeconds <= 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return (missSeconds + falseAlarmSeconds + confusionSeconds) / referenceSeconds;
}

DiarizationErrorRate scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                      const std::vector<SpeakerTurn>& hypothesis, double collar) {
  std::vector<std::string> refNames, hypNames;
  const auto ref = speechBySpeaker(reference, refNames);
  const auto hyp = speechBySpeaker(hypothesis, hypNames);
  std::vector<Interval> unscored;
  std::vector<double> cuts;
  for (const SpeakerTurn& turn : reference) {
    for (const double edge : {turn.start, turn.end}) {
      // A zero collar adds no unscored intervals.
      if (collar > 0) {
        unscored.emplace_back(edge - collar, edge + collar);
      }
    }
  }
  unscored = merged(std::move(unscored));
  for (const auto* list : {&ref, &hyp}) {
    for (const auto& intervals : *list) {
      for (const Interval& i : intervals) {
        cuts.insert(cuts.end(), {i.first, i.second});
      }
    }
  }
  for (const Interval& i : unscored) {
    cuts.insert(cuts.end(), {i.first, i.second});
  }
  std::sort(cuts.begin(), cuts.end());
  // Duplicate cuts would make zero-length pieces.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Between two neighbouring cuts nobody starts or stops: one piece, scored at its midpoint.
  struct Piece {
    double seconds;
    std::vector<int> refSpeakers, hypSpeakers;
  };
  std::vector<Piece> pieces;
  std::vector<std::vector<double>> together(refNames.size(),
                                            std::vector<double>(hypNames.size(), 0.0));
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    // The midpoint is never on a cut, so the exclusive ends in `covers` cannot misplace a piece.
    const double middle = (cuts[k] + cuts[k + 1]) / 2;
    if (covers(unscored, middle)) {
      continue;
    }
    Piece piece{cuts[k + 1] - cuts[k], {}, {}};
    for (std::size_t r = 0; r < ref.size(); ++r) {
      if (covers(ref[r], middle)) {
        piece.refSpeakers.push_back(static_cast<int>(r));
      }
    }
    for (std::size_t h = 0; h < hyp.size(); ++h) {
      if (covers(hyp[h], middle)) {
        piece.hypSpeakers.push_back(static_cast<int>(h));
      }
    }
    for (const int r : piece.refSpeakers) {
      for (const int h : piece.hypSpeakers) {
        together[r][h] += piece.seconds;
      }
    }
    pieces.push_back(std::move(piece));
  }

  DiarizationErrorRate score;
  std::vector<int> mappedTo(refNames.size(), -1);
  if (!refNames.empty() && !hypNames.empty()) {
    mappedTo = voxtrel::HungarianAssignment::maxScoreAssignment(together);
  }
  for (std::size_t r = 0; r < mappedTo.size(); ++r) {
    // Pairs that never speak together are left out of the mapping and count as unmapped below.
    if (mappedTo[r] >= 0 && together[r][mappedTo[r]] > 0) {
      score.mapping[refNames[r]] = hypNames[mappedTo[r]];
    } else {
      mappedTo[r] = -1;
    }
  }
  for (const Piece& piece : pieces) {
    const auto refCount = static_cast<double>(piece.refSpeakers.size());
    const auto hypCount = static_cast<double>(piece.hypSpeakers.size());
    double correct = 0;
    for (const int r : piece.refSpeakers) {
      // The bool adds 1 when the mapped hypothesis speaker of r also speaks in this piece.
      correct += mappedTo[r] >= 0 &&
                 std::count(piece.hypSpeakers.begin(), piece.hypSpeakers.end(), mappedTo[r]) > 0;
    }
    score.referenceSeconds += piece.seconds * refCount;
    // For example, a 2 s piece with references {A, B} and hypothesis {x}, where A maps to x, adds
    // 4 s of reference, 2 s of miss, 0 s of false alarm and (1 − 1) × 2 = 0 s of confusion.
    score.missSeconds += piece.seconds * std::max(0.0, refCount - hypCount);
    score.falseAlarmSeconds += piece.seconds * std::max(0.0, hypCount - refCount);
    score.confusionSeconds += piece.seconds * (std::min(refCount, hypCount) - correct);
  }
  return score;
}

}  // namespace mervane::tools
