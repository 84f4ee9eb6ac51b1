/*
 * Creates a unique directory under $TMPDIR, or under /tmp when that is unset or empty, and deletes
 * it recursively on destruction.
 */
#include "ModelRuntime/Testing/TestFolder.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace modelruntime {

TestFolder::TestFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/modelruntime-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  path_ = buffer.data();
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace modelruntime
