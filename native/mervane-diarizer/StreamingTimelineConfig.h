#pragma once
// The timeline settings of live sessions and of the offline Nemotron 3 path: hysteresis and
// durations from "--onset", "--offset", "--pad-onset", "--pad-offset", "--min-on", "--min-off".

#include "CommandLine.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineConfig.h"

namespace mervane::diarizer {

voxtrel::DiarizerTimelineConfig streamingTimelineConfig(const CommandLine& commandLine,
                                                        int numSpeakers,
                                                        float frameDurationSeconds);

}  // namespace mervane::diarizer
