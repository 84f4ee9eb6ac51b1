#pragma once
// Every text the watcher prints: log lines of the human mode, the JSON lines for the host, the
// tree dump and the permission messages. Pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ScreenTree.h"

namespace mervane::screen {

inline constexpr double pollSeconds = 0.5;

inline constexpr std::string_view permissionMissingMessage =
    "Accessibility permission missing — grant it to your terminal in System Settings → Privacy & "
    "Security → Accessibility, then rerun.";
// What to do on a Linux desktop, after the message above.
inline constexpr std::string_view accessibilityOffHint =
    "Accessibility is switched off for this session: switch it on (busctl --user set-property "
    "org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true, or gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true), restart the browser, then rerun.";
inline constexpr std::string_view accessibilityBusHint =
    "No accessibility bus answers in this session: start it (/usr/libexec/at-spi-bus-launcher "
    "from at-spi2-core) in the desktop session, then rerun.";
inline constexpr std::string_view enableQuestion =
    "Accessibility is switched off for this session. Switch it on now? [y/N]";
inline constexpr std::string_view enabledNote =
    "Accessibility switched on; browsers started before now must be restarted to show their "
    "pages.";

// "HH:mm:ss.SSS" in the local time zone.
std::string clockText(std::chrono::system_clock::time_point time);

// "[" + time + "] " + tag padded or cut to 5 characters + " " + message.
std::string logLine(std::string_view time, std::string_view tag, std::string_view message);

std::string startMessage(bool diffMode, bool contextMode);
std::string foundMessage(std::string_view app, std::string_view title);
std::string lostMessage(std::string_view app);
std::string contextMessage(std::string_view context);
// Names joined with " + ", or "—" when there are none.
std::string speakerMessage(const std::vector<std::string>& names);
std::string participantsMessage(const std::vector<std::string>& names);

std::string readyJson();
// Nothing when the names cannot be encoded.
std::optional<std::string> speakersJson(const std::vector<std::string>& names);
std::string notTrustedJson();

// "=== app: title ===".
std::string dumpHeader(std::string_view app, std::string_view title);
// Indented role, quoted texts and classes; nothing for a node without texts or classes.
std::optional<std::string> dumpLine(const Node& node);

}  // namespace mervane::screen
