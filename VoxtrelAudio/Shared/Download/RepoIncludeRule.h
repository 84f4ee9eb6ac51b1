#pragma once
// Which listed paths of a repository a download keeps (files) or lists further (directories).
// A sub path restricts the download to one folder of the repository; patterns are path prefixes
// ("sub/Name.mlmodelc/") of the models wanted. A plain value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel {

struct RepoIncludeRule {
  std::optional<std::string> subPath;
  std::vector<std::string> patterns;

  bool includesFile(std::string_view path) const;
  bool descendsInto(std::string_view directory) const;
};

}  // namespace voxtrel
