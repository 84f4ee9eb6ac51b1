/*
 * Converts between single protocol lines and typed messages, and normalises a "show" payload into
 * the toast to display. Decoding parses without exceptions, needs a string channel and reads each
 * known payload member through one type-checking template. A wrong-typed member throws a private
 * tag that decoding turns into "nothing". Encoding writes members in a fixed order, skipping
 * absent ones. makeShowState fills defaults, raises the dismiss time to a floor and picks the card
 * kind from the variant.
 */
#include "BridgeModels.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Common/JsonWriter.h"

namespace mervane::toast {

namespace {

using Json = nlohmann::json;

// Thrown only by read and caught only in decodeBridgeMessage, so it never leaves this file.
struct MalformedMember {};

// A member that is absent or null stays empty; one of another type rejects the line.
template <typename T>
void read(const Json& object, const char* name, std::optional<T>& into) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      throw MalformedMember{};
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      throw MalformedMember{};
    }
  } else {
    // is_number accepts integers and floating-point values, so both 2500 and 1.5e3 fill a double.
    // JSON booleans are not numbers here.
    if (!it->is_number()) {
      throw MalformedMember{};
    }
  }
  into = it->get<T>();
}

// Members outside this list are ignored, so unknown keys never reject a line.
BridgePayload readPayload(const Json& object) {
  BridgePayload p;
  read(object, "toastId", p.toastId);
  read(object, "title", p.title);
  read(object, "subtitle", p.subtitle);
  read(object, "detail", p.detail);
  read(object, "dismissMs", p.dismissMs);
  read(object, "variant", p.variant);
  read(object, "event", p.event);
  read(object, "position", p.position);
  read(object, "persistent", p.persistent);
  read(object, "kind", p.kind);
  read(object, "shortcut", p.shortcut);
  read(object, "accentColor", p.accentColor);
  read(object, "muteLabel", p.muteLabel);
  read(object, "action", p.action);
  read(object, "primaryLabel", p.primaryLabel);
  return p;
}

}  // namespace

std::string_view rawValue(AlertCardKind kind) {
  switch (kind) {
    case AlertCardKind::meetingOverrun:
      return "meetingOverrun";
    case AlertCardKind::summaryReady:
      return "summaryReady";
  }
  // Reached only for a value outside the enumerators, and yields an empty view.
  return {};
}

std::optional<AlertCardKind> alertCardKind(std::string_view raw) {
  // Matching is exact and case-sensitive, so "SummaryReady" names no kind.
  for (const auto kind : {AlertCardKind::meetingOverrun, AlertCardKind::summaryReady}) {
    if (rawValue(kind) == raw) {
      return kind;
    }
  }
  return std::nullopt;
}

std::optional<BridgeMessage> decodeBridgeMessage(std::string_view line) {
  // With exceptions turned off, invalid JSON, including text that is not valid UTF-8, comes back
  // as a discarded value instead of throwing.
  const Json document = Json::parse(line, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::nullopt;
  }
  const auto channel = document.find("channel");
  if (channel == document.end() || !channel->is_string()) {
    return std::nullopt;
  }
  BridgeMessage message{channel->get<std::string>(), std::nullopt};
  const auto payload = document.find("payload");
  // A missing or null payload is valid and leaves the message without one, as the hide and
  // request-state channels use.
  if (payload == document.end() || payload->is_null()) {
    return message;
  }
  // Any other non-object payload, such as a string, rejects the whole line.
  if (!payload->is_object()) {
    return std::nullopt;
  }
  try {
    message.payload = readPayload(*payload);
  } catch (const MalformedMember&) {
    return std::nullopt;
  }
  return message;
}

std::optional<std::string> encodeBridgeMessage(const BridgeMessage& message) {
  JsonWriter json;
  // The channel always comes first, before any payload.
  json.beginObject().key("channel").value(message.channel);
  if (message.payload) {
    const BridgePayload& p = *message.payload;
    json.key("payload").beginObject();
    json.optionalMember("toastId", p.toastId);
    json.optionalMember("title", p.title);
    json.optionalMember("subtitle", p.subtitle);
    json.optionalMember("detail", p.detail);
    json.optionalMember("dismissMs", p.dismissMs);
    json.optionalMember("variant", p.variant);
    json.optionalMember("event", p.event);
    json.optionalMember("position", p.position);
    json.optionalMember("persistent", p.persistent);
    json.optionalMember("kind", p.kind);
    json.optionalMember("shortcut", p.shortcut);
    json.optionalMember("accentColor", p.accentColor);
    json.optionalMember("muteLabel", p.muteLabel);
    json.optionalMember("action", p.action);
    json.optionalMember("primaryLabel", p.primaryLabel);
    json.endObject();
  }
  json.endObject();
  // The result of finish is passed through, so an encoding failure there is what makes this return
  // nothing.
  return json.finish();
}

std::optional<ToastShowState> makeShowState(const BridgePayload& payload) {
  // subtitle only has to be present; an empty string is accepted.
  if (!payload.toastId || !payload.title || !payload.subtitle) {
    return std::nullopt;
  }
  ToastShowState state;
  state.toastId = *payload.toastId;
  state.title = *payload.title;
  state.subtitle = *payload.subtitle;
  state.detail = payload.detail.value_or("");
  // A requested time is raised to the floor but never lowered: 500 and -3 both become 1500, and
  // 3000 stays 3000.
  state.dismissMs = std::max(payload.dismissMs.value_or(defaultDismissMs), minimumDismissMs);
  state.variant = payload.variant.value_or("reminder");
  // An "overrun" variant always uses the meeting-overrun card, whatever kind says. Any other
  // variant takes the kind parsed from the payload, even when that variant is not an alert.
  state.kind = state.variant == "overrun" ? std::optional(AlertCardKind::meetingOverrun)
                                          : alertCardKind(payload.kind.value_or(""));
  state.position = payload.position.value_or("topRight");
  state.persistent = payload.persistent.value_or(false);
  state.shortcut = payload.shortcut.value_or("");
  state.accentColor = payload.accentColor.value_or("");
  state.muteLabel = payload.muteLabel.value_or("");
  state.primaryLabel = payload.primaryLabel.value_or("");
  return state;
}

}  // namespace mervane::toast
