#pragma once
// The toast program proper: the panel on the display, driven by the line protocol on the
// standard streams until standard input ends.

#include <filesystem>
#include <optional>

namespace mervane::toast {

// Returns the exit status: 0 at the end of input, 1 when no display can be opened.
int runToastApp(int& argc, char**& argv, const std::optional<std::filesystem::path>& resources);

}  // namespace mervane::toast
