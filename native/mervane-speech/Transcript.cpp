/*
 * Turns recogniser results into "update" events for two engines. For the analyzer engine, final
 * segments accumulate in a caller-held transcript and volatile ones are shown after it. For the
 * classic engine, each result already holds the whole transcript; a final result replaces the
 * caller's committed text, and a volatile one's tail after that text becomes the interim part. The
 * caller owns the string passed by reference and must pass the same one for every result of a
 * session.
 */
#include "Transcript.h"

#include <cmath>

#include "IncomingCommand.h"

namespace mervane::speech {

namespace {

// A NaN or infinite time becomes nothing, so only real times reach the event.
std::optional<double> finiteOrNothing(double seconds) {
  return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

OutgoingEvent update(std::string final, std::string interim, std::string combined, bool isFinal) {
  OutgoingEvent event;
  event.type = "update";
  event.final = std::move(final);
  event.interim = std::move(interim);
  event.combined = std::move(combined);
  event.isFinal = isFinal;
  return event;
}

}  // namespace

// fullText "hello" with a volatile "world" gives final "hello", interim "world" and combined
// "hello world", and fullText is unchanged. A final "world" turns fullText into "hello world".
std::optional<OutgoingEvent> analyzerUpdate(std::string& fullText, const RecognizedText& result) {
  const std::string text(trimmed(result.text));
  // A whitespace-only result produces no event and leaves fullText untouched, even when it is
  // final.
  if (text.empty()) {
    return std::nullopt;
  }
  OutgoingEvent event;
  if (result.isFinal) {
    fullText = fullText.empty() ? text : fullText + " " + text;
    event = update(fullText, "", fullText, true);
  } else {
    event = update(fullText, text, fullText.empty() ? text : fullText + " " + text, false);
  }
  // segment is this result's own trimmed text, separate from the accumulated transcript.
  event.segment = text;
  event.startTime = finiteOrNothing(result.startSeconds);
  event.endTime = finiteOrNothing(result.endSeconds);
  return event;
}

std::string deriveInterim(std::string_view finalText, std::string_view combined) {
  const auto committed = trimmed(finalText);
  // The prefix test runs on the untrimmed combined text: final " Hello there \n" against "Hello
  // there  general " leaves "  general ", which is then trimmed to "general". It matches whole
  // bytes, not whole words, so "Hello therein" would leave "in".
  if (!committed.empty() && combined.starts_with(committed)) {
    return std::string(trimmed(combined.substr(committed.size())));
  }
  // Returned without trimming, unlike the matched case.
  return std::string(combined);
}

OutgoingEvent classicUpdate(std::string& finalText, std::string_view resultText, bool isFinal) {
  // The interim part is derived from this trimmed text, and combined carries it too.
  const std::string text(trimmed(resultText));
  if (isFinal) {
    // A final result overwrites the committed text rather than appending to it, so an empty final
    // clears it.
    finalText = text;
    return update(text, "", text, true);
  }
  return update(finalText, deriveInterim(finalText, text), text, false);
}

}  // namespace mervane::speech
