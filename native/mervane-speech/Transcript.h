#pragma once
// How recogniser results become "update" events: the committed text, the volatile tail and what
// the host should display. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "OutgoingEvent.h"
#include "Recognizer.h"

namespace mervane::speech {

// Analyzer engine: a final result joins `fullText` (single spaces between results); a volatile
// one is shown after it. Nothing for a result whose trimmed text is empty. Times are carried
// when finite.
std::optional<OutgoingEvent> analyzerUpdate(std::string& fullText, const RecognizedText& result);

// Classic engine: the part of `combined` after the committed `finalText`, or all of `combined`
// when it does not begin with it.
std::string deriveInterim(std::string_view finalText, std::string_view combined);

// Classic engine: the update for one whole-transcript result; a final one replaces `finalText`.
OutgoingEvent classicUpdate(std::string& finalText, std::string_view resultText, bool isFinal);

}  // namespace mervane::speech
