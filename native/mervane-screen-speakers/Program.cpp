#include "Program.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "AccessibilityStatus.h"
#include "AtspiScreenReader.h"
#include "Reports.h"
#include "TileRoots.h"

namespace mervane::screen {

namespace {

// Chromium needs a moment after the first look to finish publishing its page trees.
constexpr auto dumpSettleTime = std::chrono::seconds(2);

bool userAgrees(LineWriter& out) {
  if (::isatty(STDIN_FILENO) == 0) {
    return false;
  }
  out.writeLine(enableQuestion);
  std::string answer;
  std::getline(std::cin, answer);
  return answer == "y" || answer == "Y" || answer == "yes";
}

// JSON mode never changes the session's settings; the human mode offers to switch accessibility
// on when only that is missing.
bool accessGranted(bool jsonMode, LineWriter& out) {
  auto state = accessibilityState();
  if (state == AccessibilityState::disabled && !jsonMode && userAgrees(out) &&
      enableAccessibility()) {
    state = accessibilityState();
    if (state == AccessibilityState::enabled) {
      out.writeLine(enabledNote);
    }
  }
  if (state == AccessibilityState::enabled) {
    return true;
  }
  if (jsonMode) {
    out.writeLine(notTrustedJson());
  } else {
    out.writeLine(permissionMissingMessage);
    out.writeLine(state == AccessibilityState::disabled ? accessibilityOffHint
                                                        : accessibilityBusHint);
  }
  return false;
}

void dumpTrees(ScreenReader& reader, LineWriter& out) {
  reader.meetingWindows();
  std::this_thread::sleep_for(dumpSettleTime);
  for (const auto& window : reader.meetingWindows()) {
    out.writeLine(dumpHeader(window.app, window.title));
    for (const auto& node : reader.walk(window)) {
      if (const auto line = dumpLine(node)) {
        out.writeLine(*line);
      }
    }
  }
}

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
  const auto has = [&arguments](std::string_view flag) {
    return std::ranges::find(arguments, flag) != arguments.end();
  };
  Options options;
  options.watch.jsonMode = has("--json");
  options.watch.diffMode = has("--diff");
  options.watch.contextMode = has("--context");
  options.dumpMode = has("--dump");
  options.selftest = has("--selftest");
  return options;
}

bool tileSelftest() {
  const auto tiles = tileRoots({-1, 0, 0, 1, 1, 2}, {{3, "A"}, {5, "B"}});
  return tiles == std::map<int, std::string>{{1, "A"}, {2, "B"}};
}

int runProgram(const Options& options, LineWriter& out) {
  const Patterns patterns;
  if (options.selftest) {
    const bool ok = tileSelftest();
    out.writeLine(ok ? "selftest ok" : "selftest failed");
    return ok ? 0 : 1;
  }
  if (!accessGranted(options.watch.jsonMode, out)) {
    return 1;
  }
  AtspiScreenReader reader(patterns);
  if (options.dumpMode) {
    dumpTrees(reader, out);
    return 0;
  }
  SpeakerWatcher watcher(reader, options.watch, out, WatchClock::system());
  if (!watcher.start()) {
    return 0;
  }
  const auto pollInterval = std::chrono::duration<double>(pollSeconds);
  // The host ends the watch by terminating the process, or by closing the output it reads.
  while (watcher.poll()) {
    std::this_thread::sleep_for(pollInterval);
  }
  return 0;
}

}  // namespace mervane::screen
