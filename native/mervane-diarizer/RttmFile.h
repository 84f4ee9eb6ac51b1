#pragma once
// "--rttm FILE": the final speaker turns as RTTM, the exchange format of diarization scorers, one
// line per turn: SPEAKER <file id> 1 <onset s> <duration s> <NA> <NA> <speaker> <NA> <NA>.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/LineWriter.h"
#include "Records.h"

namespace mervane::diarizer {

// The name of a recording without its folder and extension, blanks replaced by "_" since RTTM
// fields are separated by blanks.
std::string rttmFileId(const std::filesystem::path& recording);

// Turns of no length are left out; times in seconds with millisecond precision.
std::string rttmText(std::string_view fileId, const std::vector<Segment>& segments);

// Why `file` cannot be written (its folder missing or not writable, or a folder itself), checked
// before a run so that its work is not lost at the end; nothing when it looks writable.
std::optional<std::string> rttmTargetProblem(const std::filesystem::path& file);

// A regular file (or a new one) is replaced whole through a temporary file beside it, so a failed
// write leaves the old one; anything else (a pipe, a terminal) is written directly. Throws
// std::system_error.
void writeRttm(const std::filesystem::path& file, std::string_view text);

// writeRttm of the segments; a failure is told on `err` and gives false.
bool saveRttm(const std::filesystem::path& file, std::string_view fileId,
              const std::vector<Segment>& segments, LineWriter& err);

}  // namespace mervane::diarizer
