/*
 * Builds the live timeline config from the speaker count and frame length, taking thresholds,
 * paddings and minimum durations from the command line with fixed defaults.
 */
#include "StreamingTimelineConfig.h"

namespace mervane::diarizer {

voxtrel::DiarizerTimelineConfig streamingTimelineConfig(const CommandLine& commandLine,
                                                        int numSpeakers,
                                                        float frameDurationSeconds) {
  const auto option = [&](const char* name, float fallback) {
    return commandLine.floatValue(name).value_or(fallback);
  };
  // A missing or unreadable option uses its default, e.g. onset 0.5 and offset 0.35.
  return voxtrel::DiarizerTimelineConfig::makeFromSeconds(
      numSpeakers, frameDurationSeconds, option("--onset", 0.5f), option("--offset", 0.35f),
      option("--pad-onset", 0.16f), option("--pad-offset", 0.24f), option("--min-on", 0.4f),
      option("--min-off", 0.5f), voxtrel::DiarizerActivityType::sigmoids, std::nullopt, true);
}

}  // namespace mervane::diarizer
