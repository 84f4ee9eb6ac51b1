#pragma once
// Embed mode ("--embed <audio file>"): the voiceprint of one clip, under the key "clip".

#include "CommandLine.h"
#include "ModelAccess.h"

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

// The whole mode; returns the exit status after writing its one record.
int runEmbed(const CommandLine& commandLine, const ModelAccess& access, LineWriter& out);

}  // namespace mervane::diarizer
