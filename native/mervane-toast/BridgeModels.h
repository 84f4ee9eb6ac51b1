#pragma once
// Wire models of the toast protocol: one JSON object per line in each direction, and the
// normalised toast that the panel shows.

#include <optional>
#include <string>
#include <string_view>

namespace mervane::toast {

enum class AlertCardKind { meetingOverrun, summaryReady };

std::string_view rawValue(AlertCardKind kind);
std::optional<AlertCardKind> alertCardKind(std::string_view raw);

// Every member optional; absent members are left out when writing, in this order.
struct BridgePayload {
  std::optional<std::string> toastId;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> detail;
  std::optional<double> dismissMs;
  std::optional<std::string> variant;
  std::optional<std::string> event;
  std::optional<std::string> position;
  std::optional<bool> persistent;
  std::optional<std::string> kind;
  std::optional<std::string> shortcut;
  std::optional<std::string> accentColor;
  std::optional<std::string> muteLabel;
  std::optional<std::string> action;
  std::optional<std::string> primaryLabel;

  bool operator==(const BridgePayload&) const = default;
};

struct BridgeMessage {
  std::string channel;
  std::optional<BridgePayload> payload;

  bool operator==(const BridgeMessage&) const = default;
};

namespace channels {
inline constexpr std::string_view show = "mervane-toast:show";
inline constexpr std::string_view hide = "mervane-toast:hide";
inline constexpr std::string_view requestState = "mervane-toast:request-state";
inline constexpr std::string_view track = "mervane-toast:track";
inline constexpr std::string_view dismissed = "mervane-toast:dismissed";
inline constexpr std::string_view primaryAction = "mervane-toast:primary-action";
inline constexpr std::string_view secondaryAction = "mervane-toast:secondary-action";
inline constexpr std::string_view menuAction = "mervane-toast:menu-action";
}  // namespace channels

// Nothing when the line is not a JSON object with a string `channel`, or a member has the
// wrong type.
std::optional<BridgeMessage> decodeBridgeMessage(std::string_view line);
// Compact JSON text without the line feed; nothing when it cannot be encoded.
std::optional<std::string> encodeBridgeMessage(const BridgeMessage& message);

struct ToastShowState {
  std::string toastId;
  std::string title;
  std::string subtitle;
  std::string detail;
  double dismissMs = 12000;
  std::string variant = "reminder";
  // Only meaningful for alert cards; a "show" naming no known kind leaves it empty.
  std::optional<AlertCardKind> kind;
  std::string position = "topRight";
  bool persistent = false;
  std::string shortcut;
  std::string accentColor;
  std::string muteLabel;
  std::string primaryLabel;

  // An "alert" that names no known card kind has nothing to fill the alert card with, so it is
  // shown as a standard card with its countdown.
  bool isAlert() const { return kind && (variant == "alert" || variant == "overrun"); }

  bool operator==(const ToastShowState&) const = default;
};

inline constexpr double defaultDismissMs = 12000;
inline constexpr double minimumDismissMs = 1500;

// Nothing unless the payload carries `toastId`, `title` and `subtitle`.
std::optional<ToastShowState> makeShowState(const BridgePayload& payload);

}  // namespace mervane::toast
