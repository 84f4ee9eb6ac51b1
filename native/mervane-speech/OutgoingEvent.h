#pragma once
// One event line of the bridge's standard output. Absent fields are left out of the JSON
// object; members are written in declaration order. Value type; thread-safe.

#include <optional>
#include <string>

namespace mervane::speech {

struct OutgoingEvent {
  std::string type;
  std::optional<std::string> final;
  std::optional<std::string> interim;
  std::optional<std::string> combined;
  std::optional<std::string> text;
  std::optional<std::string> message;
  std::optional<bool> isFinal;
  std::optional<std::string> segment;
  std::optional<double> startTime;  // seconds
  std::optional<double> endTime;    // seconds
  std::optional<std::string> engine;

  bool operator==(const OutgoingEvent&) const = default;

  static OutgoingEvent error(std::string message);
};

// The compact JSON object, or nothing when a field cannot be encoded (a non-finite time).
std::optional<std::string> encodeEvent(const OutgoingEvent& event);

}  // namespace mervane::speech
