#pragma once
// Checks of downloaded bytes before they are cached: HTML error pages served in place of a file,
// empty bodies and size mismatches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voxtrel {

// The start of a body (up to 512 bytes) reads as an HTML or XML document.
bool looksLikeHtml(std::string_view head);

// Throws `invalidArtifact(path, reason)` when the file at `file` must not be cached.
// `expectedSize` below 1 means unknown.
void validateArtifact(const std::string& path, const std::optional<std::string>& contentType,
                      const std::filesystem::path& file, std::int64_t expectedSize);

}  // namespace voxtrel
