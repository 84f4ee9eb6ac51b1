#include "AppIdentities.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "ScreenTree.h"

namespace mervane::screen {

namespace {

constexpr std::string_view zoomBundle = "us.zoom.xos";
constexpr std::array<std::string_view, 6> browserBundles = {
    "com.google.Chrome",     "com.google.Chrome.canary",   "com.brave.Browser",
    "com.microsoft.edgemac", "company.thebrowser.Browser", "com.apple.Safari",
};

// Linux: accessibility-bus application names and program file names.
constexpr std::array<std::string_view, 3> zoomLinuxNames = {"zoom", "zoom workplace", "zoom.real"};
constexpr std::array<std::string_view, 14> browserLinuxNames = {
    "chromium",        "chromium-browser", "google chrome", "chrome",
    "google-chrome",   "brave browser",    "brave",         "microsoft edge",
    "msedge",          "microsoft-edge",   "firefox",       "firefox-esr",
    "firefox nightly", "firefox-bin",
};

bool sameText(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return !name.empty() && std::ranges::any_of(names, [name](std::string_view known) {
    return sameText(known, name);
  });
}

std::optional<std::string> identifyOne(std::string_view name) {
  if (sameText(name, zoomBundle) || listed(zoomLinuxNames, name)) {
    return zoomApp;
  }
  if (listed(browserBundles, name) || listed(browserLinuxNames, name)) {
    return meetApp;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> identifyApp(std::string_view busName, std::string_view programName) {
  if (auto identity = identifyOne(busName)) {
    return identity;
  }
  return identifyOne(programName);
}

}  // namespace mervane::screen
