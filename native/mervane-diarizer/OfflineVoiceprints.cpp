/*
 * Builds one voiceprint per offline speaker from its longest usable segments, and relabels
 * segments whose own voice is clearly closer to another speaker's voiceprint. Both
 * offlineVoiceprints and reidentify read audio through the recording's readSamples and pass it to
 * the same extractor. spanVoice is the shared step that rejects spans that are too short and tiles
 * the rest before extraction. ReidentifySettings carries the command-line overrides; its limit and
 * margin fall back to engine-specific defaults when an override is absent.
 */
#include "OfflineVoiceprints.h"

#include <algorithm>
#include <set>

#include "CutPoints.h"
#include "Settings.h"
#include "Voiceprints.h"

namespace mervane::diarizer {

namespace {

// Segments shorter than this are skipped when gathering voiceprint audio, while a segment of
// exactly 500 ms still counts.
constexpr std::int64_t kVoiceprintMinSegmentMs = 500;

std::int64_t lengthMs(const Segment& segment) {
  return segment.endMs - segment.startMs;
}

}  // namespace

Voiceprints offlineVoiceprints(const Recording& recording, const std::vector<Segment>& segments,
                               VoiceprintExtractor& voiceprinter) {
  // A std::set lists each speaker once, in sorted order, so voiceprints are built in label order
  // whatever order the segments arrive in.
  std::set<std::string> speakers;
  for (const auto& segment : segments) {
    speakers.insert(segment.speakerId);
  }
  Voiceprints voiceprints;
  for (const auto& speaker : speakers) {
    std::vector<Segment> usable;
    std::copy_if(
        segments.begin(), segments.end(), std::back_inserter(usable), [&](const Segment& segment) {
          return segment.speakerId == speaker && lengthMs(segment) >= kVoiceprintMinSegmentMs;
        });
    // stable_sort keeps the input order among segments of equal length, so ties are read in the
    // order they were given.
    std::stable_sort(usable.begin(), usable.end(),
                     [](const Segment& a, const Segment& b) { return lengthMs(a) > lengthMs(b); });
    std::vector<float> gathered;
    for (const auto& segment : usable) {
      // Stop once the window is full; each read below asks only for the room left in the window.
      if (gathered.size() >= static_cast<std::size_t>(settings::voiceprintWindow)) {
        break;
      }
      const auto samples = recording.readSamples(
          segment.startMs, segment.endMs,
          settings::voiceprintWindow - static_cast<std::int64_t>(gathered.size()));
      gathered.insert(gathered.end(), samples.begin(), samples.end());
    }
    // A speaker below the minimum, such as one with only 2 s of usable audio, gets no voiceprint
    // and is simply absent from the map.
    if (gathered.size() < static_cast<std::size_t>(settings::voiceprintMinSamples)) {
      continue;
    }
    // An extractor that returns nothing also leaves the speaker out, and no error is raised.
    if (auto voiceprint = voiceprinter.extract(gathered)) {
      voiceprints.emplace(speaker, std::move(*voiceprint));
    }
  }
  return voiceprints;
}

ReidentifySettings ReidentifySettings::from(const CommandLine& commandLine) {
  return {commandLine.floatValue("--reid-max"), commandLine.floatValue("--reid-margin"),
          commandLine.flag("--no-reid"), cutPoints(commandLine)};
}

// An explicit --reid-max applies to both engines; otherwise each engine has its own default.
float ReidentifySettings::limit(bool nemotron) const {
  return maxDistance.value_or(nemotron ? settings::nemotronReidMaxDistance
                                       : settings::reidMaxDistanceDefault);
}

// An explicit --reid-margin applies to both engines; otherwise each engine has its own default.
float ReidentifySettings::margin(bool nemotron) const {
  return minMargin.value_or(nemotron ? settings::nemotronReidMinMargin
                                     : settings::reidMinMarginDefault);
}

std::optional<std::vector<float>> spanVoice(const std::vector<float>& samples,
                                            VoiceprintExtractor& voiceprinter) {
  // Spans under the minimum never reach the extractor, so they cost no extraction call.
  if (samples.size() < static_cast<std::size_t>(settings::reidMinSamples)) {
    return std::nullopt;
  }
  return voiceprinter.extract(tile(samples));
}

Reidentified reidentify(const Recording& recording, const std::vector<Segment>& segments,
                        const Voiceprints& voiceprints, VoiceprintExtractor& voiceprinter,
                        bool nemotron, const ReidentifySettings& settings) {
  // With fewer than two voiceprints there is nothing to choose between, so the input comes back
  // unchanged with zero relabels and the recording is not read.
  if (voiceprints.size() < 2 || settings.disabled) {
    return {segments, 0};
  }
  // Only VBx output is split at the cut points; Nemotron 3 segments keep their boundaries.
  Reidentified result{nemotron ? segments : splitAtCuts(segments, settings.cuts), 0};
  for (auto& segment : result.segments) {
    const auto voice =
        spanVoice(recording.readSamples(segment.startMs, segment.endMs, settings::voiceprintWindow),
                  voiceprinter);
    if (!voice) {
      continue;
    }
    // All voiceprints are ranked by distance to this voice, and a winner is kept only within this
    // engine's limit and margin.
    const auto winner = clearWinner(rankByDistance(*voice, voiceprints), settings.limit(nemotron),
                                    settings.margin(nemotron));
    // A winner equal to the current label is no change, so relabeled counts only actual moves.
    if (winner && *winner != segment.speakerId) {
      segment.speakerId = *winner;
      ++result.relabeled;
    }
  }
  return result;
}

}  // namespace mervane::diarizer
