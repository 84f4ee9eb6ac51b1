#pragma once
// Test support: a private folder under $TMPDIR (else /tmp), created exclusively and removed with
// everything in it when the object goes. Not thread-safe.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::testing {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder.
  std::vector<std::string> entries() const;
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write(std::string_view relativePath, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The bytes of a file (empty when unreadable).
std::string readBytes(const std::filesystem::path& file);

}  // namespace mervane::testing
