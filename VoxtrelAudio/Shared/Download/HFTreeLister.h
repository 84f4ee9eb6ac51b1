#pragma once
// Lists the files of a hub repository (or one folder of it) through the tree API, page by page
// and folder by folder, keeping what an include rule admits. Thread-safe if the session is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoxtrelAudio/ModelRegistry.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Download/RepoIncludeRule.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class HttpSession;

class HFTreeLister {
 public:
  HFTreeLister(HttpSession& session, const ModelRegistry& registry, double timeoutSeconds);

  // Files below `startPath` (the repository root when absent), recursively. Throws
  // `rateLimited` on 429/503, `htmlErrorResponse` for HTML pages, `modelNotFound` for 404,
  // `invalidResponse` for a body that is not a listing. A page cursor that repeats ends the
  // listing early with what it has; `*complete` then says false, as files of later pages are
  // unknown.
  std::vector<RemoteFile> listTree(std::string_view remotePath, std::string_view revision,
                                   const std::optional<std::string>& startPath,
                                   const RepoIncludeRule& rule, bool* complete = nullptr) const;

 private:
  void listFolder(std::string_view remotePath, std::string_view revision,
                  const std::optional<std::string>& path, const RepoIncludeRule& rule,
                  std::vector<RemoteFile>& files, bool& complete) const;

  HttpSession& session_;
  const ModelRegistry& registry_;
  double timeoutSeconds_;
  Logger logger_{"HFTreeLister"};
};

}  // namespace voxtrel
