#pragma once
// Which running applications hold meeting windows: the Zoom client and the web browsers, known
// by their macOS bundle identifiers and by their Linux identities (the application name they
// publish on the accessibility bus, or the name of their program file). Pure lookups.

#include <optional>
#include <string>
#include <string_view>

namespace mervane::screen {

// The application key (zoomApp or meetApp) of an application, from a case-insensitive match of
// either of its identities against the tables; nothing for any other application.
std::optional<std::string> identifyApp(std::string_view busName, std::string_view programName);

}  // namespace mervane::screen
