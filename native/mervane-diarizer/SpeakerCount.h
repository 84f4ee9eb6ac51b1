#pragma once
// How many speakers the user says the recording holds: "--num-speakers N" (exactly N),
// "--min-speakers N" and "--max-speakers N" (bounds). The offline result honours them whichever
// engine runs.

#include <cstdint>
#include <optional>
#include <string>

#include "CommandLine.h"

namespace mervane::diarizer {

struct SpeakerCount {
  std::optional<std::int64_t> exact;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;

  // Values that do not parse as integers count as absent, as for every option.
  static SpeakerCount from(const CommandLine& commandLine);

  bool given() const { return exact || minimum || maximum; }
  // Whether a result with `speakers` distinct speakers meets the request.
  bool admits(int speakers) const;
  // What makes the request impossible to meet ("--min-speakers 3 is above --max-speakers 2"),
  // or nothing. A maximum below 1 is no contradiction: clustering raises it to 1.
  std::optional<std::string> contradiction() const;
  // "2", "2 to 4", "at least 2" or "at most 4", for messages.
  std::string text() const;

  bool operator==(const SpeakerCount&) const = default;
};

}  // namespace mervane::diarizer
