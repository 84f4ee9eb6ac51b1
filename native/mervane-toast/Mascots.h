#pragma once
// The alert cards' mascot pictures, shipped as PNG files in the program's resource folder
// "MervaneNativeToast_MervaneToast.bundle" beside the executable (or, installed, in
// <prefix>/share/mervane-toast/).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "BridgeModels.h"

typedef struct _cairo_surface cairo_surface_t;

namespace mervane::toast {

using Picture = std::shared_ptr<cairo_surface_t>;

inline constexpr std::string_view resourceFolderName = "MervaneNativeToast_MervaneToast.bundle";

// Resource name of a kind's picture; the file is this name with the extension "png".
std::string_view mascotResourceName(AlertCardKind kind);

// The first resource folder that exists for an executable at `executable`.
std::optional<std::filesystem::path> findResourceFolder(const std::filesystem::path& executable);

// One picture per kind that could be read; kinds without a readable file are left out.
std::map<AlertCardKind, Picture> loadMascots(const std::optional<std::filesystem::path>& folder);

}  // namespace mervane::toast
