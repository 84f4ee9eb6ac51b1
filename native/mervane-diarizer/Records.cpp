/*
 * Encodes the diarizer's result records as compact JSON, one object per record, with segment lists
 * written by shared helpers. Whatever JsonWriter::finish returns is passed on, so when finish
 * gives no text, emit writes no line. The file also holds small helpers on segment lists:
 * millisecond rounding, a stable sort by start, and a count of distinct speakers.
 */
#include "Records.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Common/JsonWriter.h"
#include "Common/LineWriter.h"

namespace mervane::diarizer {

namespace {

void write(JsonWriter& json, const Segment& segment) {
  // Keys are written in Segment's declaration order, which the output tests pin.
  json.beginObject();
  json.key("speakerId").value(segment.speakerId);
  json.key("startMs").value(segment.startMs);
  json.key("endMs").value(segment.endMs);
  json.key("qualityScore").value(segment.qualityScore);
  json.endObject();
}

void write(JsonWriter& json, const std::vector<Segment>& segments) {
  json.beginArray();
  for (const auto& segment : segments) {
    write(json, segment);
  }
  json.endArray();
}

}  // namespace

Output Output::failure(std::string error) {
  Output output;
  output.error = std::move(error);
  return output;
}

StreamEvent StreamEvent::ofType(std::string type) {
  StreamEvent event;
  event.type = std::move(type);
  return event;
}

std::int64_t millisecondsOf(float seconds) {
  // The product is taken in single precision and llround rounds halves away from zero. For
  // example, 2.25f seconds gives 2250.
  return std::llround(seconds * 1000.0f);
}

void sortByStart(std::vector<Segment>& segments) {
  // A stable sort keeps segments with equal starts in their input order, so tie order depends only
  // on the input.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.startMs < b.startMs; });
}

std::int64_t countSpeakers(const std::vector<Segment>& segments) {
  // Repeated ids are counted once; an empty list gives 0.
  std::set<std::string> ids;
  for (const auto& segment : segments) {
    ids.insert(segment.speakerId);
  }
  return static_cast<std::int64_t>(ids.size());
}

std::optional<std::string> encode(const Output& record) {
  JsonWriter json;
  json.beginObject();
  json.key("ok").value(record.ok);
  json.key("segments");
  write(json, record.segments);
  json.key("speakerCount").value(record.speakerCount);
  json.key("durationMs").value(record.durationMs);
  // optionalMember writes the key only when the optional holds a value, so a failure record shows
  // "error" and leaves out the later optionals.
  json.optionalMember("error", record.error);
  if (record.embeddings) {
    // std::map iterates in key order, so embeddings come out sorted by speaker id.
    json.key("embeddings").beginObject();
    for (const auto& [speakerId, embedding] : *record.embeddings) {
      json.key(speakerId).value(embedding);
    }
    json.endObject();
  }
  json.optionalMember("relabeled", record.relabeled);
  json.optionalMember("engine", record.engine);
  json.endObject();
  return json.finish();
}

std::optional<std::string> encode(const IdentifyOutput& record) {
  JsonWriter json;
  json.beginObject();
  json.key("ok").value(record.ok);
  json.key("labels").beginArray();
  for (const auto& label : record.labels) {
    // An absent label is written as null rather than dropped, so each position still matches its
    // entry in labels.
    label ? json.value(*label) : json.null();
  }
  json.endArray();
  json.optionalMember("error", record.error);
  json.endObject();
  return json.finish();
}

std::optional<std::string> encode(const StreamEvent& record) {
  JsonWriter json;
  json.beginObject();
  json.key("type").value(record.type);
  json.optionalMember("engine", record.engine);
  // A present but empty list writes "segments":[], while an absent one leaves the key out.
  if (record.segments) {
    json.key("segments");
    write(json, *record.segments);
  }
  json.optionalMember("error", record.error);
  json.optionalMember("speakerId", record.speakerId);
  json.optionalMember("embedding", record.embedding);
  json.endObject();
  return json.finish();
}

template <typename Record>
bool emit(LineWriter& out, const Record& record) {
  const auto text = encode(record);
  // When encoding fails, the write is skipped. The result is also false when writeLine itself
  // reports failure.
  return text && out.writeLine(*text);
}

// The template is defined only in this file, so these instantiations are the only record types
// emit can be called with elsewhere.
template bool emit(LineWriter&, const Output&);
template bool emit(LineWriter&, const IdentifyOutput&);
template bool emit(LineWriter&, const StreamEvent&);

}  // namespace mervane::diarizer
