#pragma once
// Offline mode ("--input <audio file>"): Nemotron 3 over the whole recording first (unless
// "--offline-engine" names something else), the segmentation, PLDA and VBx pipeline when that
// fails or uses every speaker slot; then one voiceprint per speaker, re-identification, and one
// `Output` record. The recording is read once, decoded to a 16 kHz sample source that every step
// shares, so it may be a pipe.

#include <vector>

#include "CommandLine.h"
#include "Dispatch.h"
#include "ModelAccess.h"
#include "Records.h"
#include "Settings.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

namespace mervane::diarizer {

// The whole mode for an existing file; returns the exit status after writing its one record.
int runInput(const CommandLine& commandLine, const EngineSettings& engineSettings,
             const ModelAccess& access, Streams streams);

// The community presets with the offline options of the command line applied.
voxtrel::OfflineDiarizerConfig offlineConfig(const CommandLine& commandLine);

// Every finalized segment of the timeline as "S" + (slot + 1) with quality 1, sorted by start,
// equal starts in slot order.
std::vector<Segment> finalizedSegments(const voxtrel::DiarizerTimeline& timeline);

}  // namespace mervane::diarizer
