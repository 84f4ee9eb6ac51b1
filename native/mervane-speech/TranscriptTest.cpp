/*
 * Table-driven tests of the transcript rules. One table feeds analyzer results in sequence through
 * a single fullText and checks both the event and the committed transcript after each step. Other
 * cases pin down how the interim tail is derived and how classic results replace the committed
 * text.
 */
#include "Transcript.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using mervane::speech::analyzerUpdate;
using mervane::speech::classicUpdate;
using mervane::speech::deriveInterim;
using mervane::speech::OutgoingEvent;
using mervane::speech::RecognizedText;

// Builds expected events the same way Transcript.cpp's own helper does, so comparisons cover every
// member.
OutgoingEvent update(std::string final, std::string interim, std::string combined, bool isFinal) {
  OutgoingEvent event;
  event.type = "update";
  event.final = std::move(final);
  event.interim = std::move(interim);
  event.combined = std::move(combined);
  event.isFinal = isFinal;
  return event;
}

// Sets the segment and times together; omitted times stay nothing, which is what a non-finite time
// becomes.
OutgoingEvent withSegment(OutgoingEvent event, std::string segment,
                          std::optional<double> start = std::nullopt,
                          std::optional<double> end = std::nullopt) {
  event.segment = std::move(segment);
  event.startTime = start;
  event.endTime = end;
  return event;
}

TEST(TranscriptTest, AnalyzerResultsBuildTheCommittedTranscript) {
  std::string fullText;
  struct Step {
    RecognizedText result;
    std::optional<OutgoingEvent> event;
    std::string fullText;
  };
  // The steps share fullText and run in order. The whitespace-only volatile result and the empty
  // final one must produce no event and leave "hello" committed. A NaN start and an infinite end
  // must come out as missing times.
  const Step steps[] = {
      {{"  hel ", 0.5, 0.9, false},
       withSegment(update("", "hel", "hel", false), "hel", 0.5, 0.9),
       ""},
      {{"hello\n", 0.5, 1.2, true},
       withSegment(update("hello", "", "hello", true), "hello", 0.5, 1.2),
       "hello"},
      {{" \n", 1.3, 1.4, false}, std::nullopt, "hello"},
      {{"", NAN, NAN, true}, std::nullopt, "hello"},
      {{"world", NAN, 2.0, false},
       withSegment(update("hello", "world", "hello world", false), "world", std::nullopt, 2.0),
       "hello"},
      {{"world", 1.5, INFINITY, true},
       withSegment(update("hello world", "", "hello world", true), "world", 1.5),
       "hello world"},
  };
  // The result text is streamed on failure to show which step broke.
  for (const auto& step : steps) {
    EXPECT_EQ(step.event, analyzerUpdate(fullText, step.result)) << step.result.text;
    EXPECT_EQ(step.fullText, fullText) << step.result.text;
  }
}

TEST(TranscriptTest, ClassicInterimIsWhatFollowsTheCommittedText) {
  struct Case {
    std::string_view finalText;
    std::string_view combined;
    std::string_view interim;
  };
  // A whitespace-only finalText counts as nothing committed, so combined comes back whole and
  // untrimmed. A combined text shorter than the committed one, or one that diverges from it, is
  // also returned unchanged.
  const Case cases[] = {
      {"Hello there", "Hello there general", "general"},
      {" Hello there \n", "Hello there  general ", "general"},
      {"Hello there", "Hello there", ""},
      {"Hello there", "Hello", "Hello"},
      {"Hello there", "Goodbye there general", "Goodbye there general"},
      {"", " whole partial ", " whole partial "},
      {"  ", "whole", "whole"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.interim, deriveInterim(c.finalText, c.combined)) << c.combined;
  }
}

// finalText carries over between calls: the volatile call must leave it alone, the final call
// replaces it with the trimmed text, and an empty final clears it.
TEST(TranscriptTest, ClassicResultsCarryTheWholeTranscript) {
  std::string finalText = "Hello there";
  EXPECT_EQ(update("Hello there", "general", "Hello there general", false),
            classicUpdate(finalText, " Hello there general\n", false));
  EXPECT_EQ("Hello there", finalText);
  EXPECT_EQ(update("Hello there general Kenobi", "", "Hello there general Kenobi", true),
            classicUpdate(finalText, "Hello there general Kenobi ", true));
  EXPECT_EQ("Hello there general Kenobi", finalText);
  // Empty results are reported too.
  EXPECT_EQ(update("", "", "", true), classicUpdate(finalText, "", true));
  EXPECT_EQ("", finalText);
}

}  // namespace
