/*
 * Builds events and encodes them as one JSON object per line.
 */
#include "OutgoingEvent.h"

#include "Common/JsonWriter.h"

namespace mervane::speech {

OutgoingEvent OutgoingEvent::error(std::string message) {
  OutgoingEvent event;
  event.type = "error";
  event.message = std::move(message);
  return event;
}

// "type" is always written, and every other member only when set. `finish` yields nothing when a
// member could not be encoded, such as a NaN time, and that nothing is passed on unchanged.
std::optional<std::string> encodeEvent(const OutgoingEvent& event) {
  JsonWriter writer;
  writer.beginObject().key("type").value(event.type);
  writer.optionalMember("final", event.final);
  writer.optionalMember("interim", event.interim);
  writer.optionalMember("combined", event.combined);
  writer.optionalMember("text", event.text);
  writer.optionalMember("message", event.message);
  writer.optionalMember("isFinal", event.isFinal);
  writer.optionalMember("segment", event.segment);
  writer.optionalMember("startTime", event.startTime);
  writer.optionalMember("endTime", event.endTime);
  writer.optionalMember("engine", event.engine);
  writer.endObject();
  return writer.finish();
}

}  // namespace mervane::speech
