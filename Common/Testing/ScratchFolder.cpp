/*
 * Makes a uniquely named folder with mkdtemp under TMPDIR or /tmp. Tests can list the folder and
 * write files into it, and the destructor deletes the whole tree. readBytes reads a file back
 * whole.
 */
#include "Common/Testing/ScratchFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mervane::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the buffer must be
  // writable, and it holds the final name afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a scratch folder");
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Errors are ignored so that the destructor never throws, even when a test has already removed
  // the folder.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

fs::path ScratchFolder::write(std::string_view relativePath, std::string_view bytes) const {
  const fs::path file = path_ / relativePath;
  // create_directories accepts parents that already exist, so several files can go into one
  // subfolder. The trunc mode replaces an existing file's bytes.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace mervane::testing
