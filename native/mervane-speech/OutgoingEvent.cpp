#include "OutgoingEvent.h"

#include "Common/JsonWriter.h"

namespace mervane::speech {

namespace {

template <typename T>
void member(JsonWriter& writer, const char* key, const std::optional<T>& value) {
  if (value) {
    writer.key(key).value(*value);
  }
}

}  // namespace

OutgoingEvent OutgoingEvent::error(std::string message) {
  OutgoingEvent event;
  event.type = "error";
  event.message = std::move(message);
  return event;
}

std::optional<std::string> encodeEvent(const OutgoingEvent& event) {
  JsonWriter writer;
  writer.beginObject().key("type").value(event.type);
  member(writer, "final", event.final);
  member(writer, "interim", event.interim);
  member(writer, "combined", event.combined);
  member(writer, "text", event.text);
  member(writer, "message", event.message);
  member(writer, "isFinal", event.isFinal);
  member(writer, "segment", event.segment);
  member(writer, "startTime", event.startTime);
  member(writer, "endTime", event.endTime);
  member(writer, "engine", event.engine);
  writer.endObject();
  return writer.finish();
}

}  // namespace mervane::speech
