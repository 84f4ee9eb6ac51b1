/*
 * Decides, for each listed repository path, whether a download keeps it as a file (includesFile)
 * or lists it further as a directory (descendsInto). Both methods rest on two helpers: one spots
 * compiled-model paths and one tests folder containment.
 */
#include "VoxtrelAudio/Shared/Download/RepoIncludeRule.h"

#include <algorithm>

namespace voxtrel {

namespace {

bool isModelPath(std::string_view path) {
  return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
         path.find(".mlmodelc/") != std::string_view::npos ||
         path.find(".mlpackage/") != std::string_view::npos;
}

bool isUnder(std::string_view path, const std::string& folder) {
  // A '/' must follow the folder, so "optimized/amix/f" is not under "optimized/ami", and the
  // folder is not under itself.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool RepoIncludeRule::includesFile(std::string_view path) const {
  const bool matches =
      patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                      [&](const std::string& p) { return path.starts_with(p); });
  if (subPath) {
    const bool under = isUnder(path, *subPath);
    if (isModelPath(path)) {
      return matches && under;
    }
    if (path.ends_with(".json") || path.ends_with(".model")) {
      return under;
    }
    // Other files below the sub path need a pattern unless they end in .bin. For example,
    // "optimized/ami/extra.bin" is kept and "optimized/ami/readme.md" is not.
    return under && (matches || path.ends_with(".bin"));
  }
  const bool namedExactly =
      std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        // Keeps a file that a folder-style pattern names exactly: the pattern
        // "plda-parameters.json/" keeps the file "plda-parameters.json".
        return p.size() == path.size() + 1 && p.starts_with(path) && p.back() == '/';
      });
  return matches || namedExactly || path.ends_with(".json") || path.ends_with(".txt");
}

bool RepoIncludeRule::descendsInto(std::string_view directory) const {
  if (patterns.empty()) {
    return true;
  }
  for (const auto& pattern : patterns) {
    // The first test holds when the directory lies inside a wanted folder; the second holds when a
    // wanted folder lies below the directory, so ancestors such as "optimized" are walked.
    if (directory.starts_with(pattern) || isUnder(pattern, std::string(directory))) {
      return true;
    }
  }
  return subPath && !isModelPath(directory) &&
         (directory == *subPath || isUnder(directory, *subPath));
}

}  // namespace voxtrel
