/*
 * Finds the resource folder beside or above the executable and loads one PNG mascot per alert kind
 * into reference-counted Cairo surfaces.
 */
#include "Mascots.h"

#include <cairo.h>

#include <string>

namespace mervane::toast {

std::string_view mascotResourceName(AlertCardKind kind) {
  switch (kind) {
    case AlertCardKind::meetingOverrun:
      return "mascot-meeting-overrun";
    case AlertCardKind::summaryReady:
      return "mascot-summary-ready";
  }
  // Reached only for a value outside the listed kinds.
  return {};
}

std::optional<std::filesystem::path> findResourceFolder(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  // Checked in order: the bundle folder beside the executable, then share/mervane-toast under its
  // parent, so /usr/bin/app looks in /usr/share/mervane-toast.
  const std::filesystem::path candidates[] = {
      folder / resourceFolderName,
      folder.parent_path() / "share" / "mervane-toast",
  };
  for (const auto& candidate : candidates) {
    // With the error_code overload, a path that cannot be inspected counts as absent instead of
    // throwing.
    std::error_code error;
    if (std::filesystem::is_directory(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::map<AlertCardKind, Picture> loadMascots(const std::optional<std::filesystem::path>& folder) {
  std::map<AlertCardKind, Picture> pictures;
  if (!folder) {
    return pictures;
  }
  for (const auto kind : {AlertCardKind::meetingOverrun, AlertCardKind::summaryReady}) {
    const auto file = *folder / (std::string(mascotResourceName(kind)) + ".png");
    cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
    // Cairo returns an error surface rather than null for a missing or unreadable file, and that
    // surface still has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      continue;
    }
    // The shared_ptr takes over the surface's one reference and destroys it when the last copy
    // goes.
    pictures.emplace(kind, Picture(surface, cairo_surface_destroy));
  }
  return pictures;
}

}  // namespace mervane::toast
