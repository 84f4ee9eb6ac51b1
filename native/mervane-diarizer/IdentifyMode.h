#pragma once
// Identify mode ("--identify <recording>"): labels time spans of a recording with the names of
// the host's reference voiceprints, one label or null per span.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Dispatch.h"
#include "ModelAccess.h"
#include "OfflineVoiceprints.h"
#include "Records.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

struct IdentifyInput {
  std::vector<Span> spans;
  Voiceprints references;  // name → voiceprint
};

// Why the spans or references cannot be used; the text names the option.
class IdentifyInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The "--spans" file (a JSON array of {startMs, endMs} integers) and the "--refs" file (a JSON
// object of names to arrays of numbers). Throws IdentifyInputError when an option is missing, a
// file unreadable or too large, or its JSON of another shape.
IdentifyInput readIdentifyInput(const CommandLine& commandLine);

// Per span, in order: the nearest reference within `maxDistance`, by `minMargin` ahead of the
// next one when there is one; null for spans under 0.3 s, unreadable spans and spans without a
// voice. Only a span's first `voiceprintWindow` samples are read, all that a voice is made of.
// Throws IdentifyError (referenceLengthMismatch) once a voice and a reference differ in length.
std::vector<std::optional<std::string>> identifySpans(const Recording& recording,
                                                      const IdentifyInput& input,
                                                      VoiceprintExtractor& voiceprinter,
                                                      float maxDistance, float minMargin);

// The whole mode; returns the exit status after writing its one record. Why the spans or
// references cannot be used goes to standard error.
int runIdentify(const CommandLine& commandLine, const ModelAccess& access, Streams streams);

}  // namespace mervane::diarizer
