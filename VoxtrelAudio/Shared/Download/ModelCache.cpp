#include "VoxtrelAudio/Shared/Download/ModelCache.h"

#include <fstream>
#include <sstream>

#include "Common/TextTrim.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

bool isWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) {
      continue;
    }
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> readRevisionMarker(const fs::path& folder) {
  std::ifstream in(folder / kRevisionMarkerName);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::string(mervane::trimWhitespace(text.str()));
}

bool isCacheCurrent(const fs::path& folder, std::string_view revision) {
  const auto marker = readRevisionMarker(folder);
  return marker ? *marker == revision : revision == "main";
}

void prepareRepositoryFolder(const fs::path& folder, std::string_view revision) {
  if (!isCacheCurrent(folder, revision)) {
    fs::remove_all(folder);
  }
  fs::create_directories(folder);
  if (revision != "main") {
    std::ofstream out(folder / kRevisionMarkerName, std::ios::trunc);
    out << revision;
    if (!out.flush()) {
      throw fs::filesystem_error("cannot write the revision marker", folder / kRevisionMarkerName,
                                 std::make_error_code(std::errc::io_error));
    }
  }
}

std::vector<std::string> missingNames(const fs::path& folder, const std::set<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    std::error_code error;
    if (!fs::exists(folder / name, error)) {
      missing.push_back(name);
    }
  }
  return missing;
}

bool isIncomplete(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  std::error_code error;
  if (!name.ends_with(".mlmodelc")) {
    return !fs::exists(path, error);
  }
  if (!fs::is_directory(path, error) || !fs::exists(path / "coremldata.bin", error)) {
    return true;
  }
  for (auto it = fs::recursive_directory_iterator(path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".partial") {
      return true;
    }
  }
  return static_cast<bool>(error);
}

void checkCompiledModelLayout(const fs::path& modelPath, const std::string& name) {
  std::error_code error;
  if (!fs::is_directory(modelPath, error)) {
    throw ModelLayoutError("Model path is not a directory: " + modelPath.string());
  }
  if (!fs::exists(modelPath / "coremldata.bin", error)) {
    throw ModelLayoutError("Missing coremldata.bin in model: " + name);
  }
}

std::optional<fs::path> safeDestination(const fs::path& folder, std::string_view relativePath) {
  if (relativePath.empty() || relativePath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path relative(relativePath);
  if (relative.is_absolute() || relative.has_root_path()) {
    return std::nullopt;
  }
  for (const auto& part : relative) {
    if (part == "..") {
      return std::nullopt;
    }
  }
  const fs::path destination = folder / relative;
  std::error_code error;
  const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(destination, error);
  if (error || !isWithin(resolved, resolvedFolder) || resolved == resolvedFolder) {
    return std::nullopt;
  }
  return destination;
}

fs::path partialPath(const fs::path& destination) {
  return fs::path(destination.string() + ".partial");
}

fs::path validatorPath(const fs::path& destination) {
  return fs::path(destination.string() + ".partial.validator");
}

}  // namespace voxtrel
