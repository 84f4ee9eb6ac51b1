#pragma once
// The preview mode, a design aid: renders one card or the menu to a PNG file without a display.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Canvas.h"

namespace mervane::toast {

// The MERVANE_TOAST_PREVIEW* variables, read once at start-up.
struct PreviewRequest {
  std::string path;
  std::string kind = "meeting";
  std::optional<std::string> items;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> detail;
  std::string shortcut;
  std::string accent;
  std::string primary;
};

// Nothing when MERVANE_TOAST_PREVIEW is not set.
std::optional<PreviewRequest> previewRequestFromEnvironment();

// Renders the request and returns the exit status, after writing any failure to `errors`.
int runPreview(const PreviewRequest& request,
               const std::optional<std::filesystem::path>& resourceFolder, std::ostream& errors);

// The first thing the program does: with MERVANE_TOAST_PREVIEW set, renders the preview and
// gives the exit status; otherwise nothing.
std::optional<int> runPreviewIfRequested(const std::optional<std::filesystem::path>& resourceFolder,
                                         std::ostream& errors);

// Draws a view of `size` into a bitmap and writes it as PNG; false after a failure reported on
// `errors`.
bool writePreview(Size size, const std::function<void(const Canvas&)>& draw,
                  const Typesetter& typesetter, const std::filesystem::path& path,
                  std::ostream& errors);

}  // namespace mervane::toast
