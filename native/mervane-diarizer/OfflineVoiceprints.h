#pragma once
// Voiceprints of an offline result: one per speaker from its longest segments, and the
// re-identification that moves a segment to another speaker whose voiceprint is clearly closer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Recording.h"
#include "Records.h"
#include "Voiceprinter.h"

namespace mervane::diarizer {

using Voiceprints = std::map<std::string, std::vector<float>>;

// For each speaker: its segments of at least 500 ms, longest first, give up to 10 s of audio;
// with at least 3 s a voiceprint is recorded. Throws when the recording cannot be read.
Voiceprints offlineVoiceprints(const Recording& recording, const std::vector<Segment>& segments,
                               VoiceprintExtractor& voiceprinter);

// The options of re-identification, read once from the command line.
struct ReidentifySettings {
  std::optional<float> maxDistance;  // "--reid-max"
  std::optional<float> minMargin;    // "--reid-margin"
  bool disabled = false;             // "--no-reid"
  std::vector<std::int64_t> cuts;    // "--cuts", ascending

  static ReidentifySettings from(const CommandLine& commandLine);

  // The limit and margin after Nemotron 3 or after VBx, unless given.
  float limit(bool nemotron) const;
  float margin(bool nemotron) const;
};

struct Reidentified {
  std::vector<Segment> segments;
  std::int64_t relabeled = 0;
};

// With at least two voiceprints and not disabled: after VBx the segments are first split at the
// cut points; then each segment of at least 0.3 s whose voice is within the limit of another
// speaker's voiceprint, by the margin ahead of the next, takes that speaker. Only a segment's
// first `voiceprintWindow` samples are read, all that its voice is made of. Throws when the
// recording cannot be read.
Reidentified reidentify(const Recording& recording, const std::vector<Segment>& segments,
                        const Voiceprints& voiceprints, VoiceprintExtractor& voiceprinter,
                        bool nemotron, const ReidentifySettings& settings);

// The voice of a span of the recording, for comparison: absent when the span holds fewer than
// `reidMinSamples` samples or no voiceprint comes out of it (tiled to 3 s first).
std::optional<std::vector<float>> spanVoice(const std::vector<float>& samples,
                                            VoiceprintExtractor& voiceprinter);

}  // namespace mervane::diarizer
