/*
 * Decides whether a downloaded file may be cached. `validateArtifact` checks the Content-Type
 * header first, then the file size, then the first 512 bytes through `looksLikeHtml`, then the
 * expected size, and throws `invalidArtifact` at the first failure. Because of this order, an
 * empty file reports "empty file" rather than a size mismatch, and an HTML page is named as such
 * even when its size is also wrong.
 */
#include "VoxtrelAudio/Shared/Download/ArtifactValidation.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "VoxtrelAudio/Shared/Download/DownloadError.h"

namespace voxtrel {

bool looksLikeHtml(std::string_view head) {
  // Only the first 512 bytes are examined, whatever the caller passes.
  head = head.substr(0, 512);
  std::string lower;
  for (char c : head) {
    // The lowercase copy makes the prefix tests case-insensitive. The `unsigned char` cast keeps
    // `tolower` defined for bytes above 127.
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto first = lower.find_first_not_of(" \t\r\n");
  // An empty or all-whitespace head is not HTML.
  if (first == std::string::npos) {
    return false;
  }
  const std::string_view start = std::string_view(lower).substr(first);
  // A body starting with an XML declaration is refused as well.
  return start.starts_with("<!doctype html") || start.starts_with("<html") ||
         start.starts_with("<?xml");
}

void validateArtifact(const std::string& path, const std::optional<std::string>& contentType,
                      const std::filesystem::path& file, std::int64_t expectedSize) {
  if (contentType && contentType->find("text/html") != std::string::npos) {
    throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + *contentType);
  }
  std::error_code error;
  // A size that cannot be read leaves `error` set and is reported as an empty file.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, error));
  if (error || size == 0) {
    throw DownloadError::invalidArtifact(path, "empty file");
  }
  std::ifstream in(file, std::ios::binary);
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // `gcount` trims `head` to the bytes actually read, so a 20-byte file is checked as 20 bytes,
  // not 20 plus trailing NULs.
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (looksLikeHtml(head)) {
    throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
  }
  // An `expectedSize` of 0 or below skips this check.
  if (expectedSize >= 1 && size != expectedSize) {
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " +
                                                   std::to_string(expectedSize) + " bytes, got " +
                                                   std::to_string(size) + ")");
  }
}

}  // namespace voxtrel
