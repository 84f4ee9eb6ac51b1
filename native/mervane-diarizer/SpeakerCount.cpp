/*
 * Reads the speaker-count options and answers three questions about them. It says whether a given
 * count meets them, whether they contradict each other, and how to describe them in a message.
 */
#include "SpeakerCount.h"

#include <algorithm>

namespace mervane::diarizer {

namespace {

std::string named(const char* option, std::int64_t value) {
  return std::string(option) + " " + std::to_string(value);
}

}  // namespace

SpeakerCount SpeakerCount::from(const CommandLine& commandLine) {
  // The values are braced in member order: exact, minimum, maximum.
  return {commandLine.integer("--num-speakers"), commandLine.integer("--min-speakers"),
          commandLine.integer("--max-speakers")};
}

bool SpeakerCount::admits(int speakers) const {
  // An exact count overrides the bounds, so --num-speakers 3 with --min-speakers 2 admits only 3.
  if (exact) {
    return speakers == *exact;
  }
  // A missing minimum means 1. A missing maximum means the count itself, so only the minimum
  // limits it. A maximum below 1 counts as 1, so --max-speakers 0 admits 1 but not 2.
  return speakers >= minimum.value_or(1) &&
         speakers <= std::max<std::int64_t>(maximum.value_or(speakers), 1);
}

std::optional<std::string> SpeakerCount::contradiction() const {
  // The checks run in a fixed order and only the first failure is reported. A single value below 1
  // is named before any comparison between values.
  if (exact && *exact < 1) {
    return named("--num-speakers", *exact) + " is below 1";
  }
  if (minimum && *minimum < 1) {
    return named("--min-speakers", *minimum) + " is below 1";
  }
  if (minimum && maximum && *minimum > *maximum) {
    return named("--min-speakers", *minimum) + " is above " + named("--max-speakers", *maximum);
  }
  if (exact && minimum && *exact < *minimum) {
    return named("--num-speakers", *exact) + " is below " + named("--min-speakers", *minimum);
  }
  if (exact && maximum && *exact > *maximum) {
    return named("--num-speakers", *exact) + " is above " + named("--max-speakers", *maximum);
  }
  return std::nullopt;
}

std::string SpeakerCount::text() const {
  if (exact) {
    return std::to_string(*exact);
  }
  if (minimum && maximum) {
    return std::to_string(*minimum) + " to " + std::to_string(*maximum);
  }
  if (minimum) {
    return "at least " + std::to_string(*minimum);
  }
  // Reached with only a maximum given, or with nothing given, in which case the text is "at most
  // 0".
  return "at most " + std::to_string(maximum.value_or(0));
}

}  // namespace mervane::diarizer
