#pragma once
// Lists the files of a hub repository (or one folder of it) through the tree API, page by page
// and folder by folder, keeping what an include rule admits. A listing is bounded: each page's
// size, the pages of one listing, the depth of its folders, a page that stalls (no byte for the
// stall window) and the deadline. Thread-safe if the session is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoxtrelAudio/ModelRegistry.h"
#include "VoxtrelAudio/Shared/Download/Deadline.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Download/RepoIncludeRule.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class HttpSession;
struct HttpResponse;

class HFTreeLister {
 public:
  static constexpr std::size_t kMaxPageBytes = 16 * 1024 * 1024;
  // Far above the pages of any repository the system fetches (about a hundred, one per folder).
  static constexpr int kMaxPages = 500;
  static constexpr int kMaxDepth = 16;

  HFTreeLister(HttpSession& session, const ModelRegistry& registry, const DownloadConfig& config,
               const Deadline& deadline);

  // Files below `startPath` (the repository root when absent), recursively. Throws
  // `rateLimited` on 429/503, `htmlErrorResponse` for HTML pages, `modelNotFound` for 404,
  // `invalidResponse` for a body that is not a listing. A page cursor that repeats ends the
  // listing early with what it has; `*complete` then says false, as files of later pages are
  // unknown. A listing past one of its bounds throws `limitExceeded`.
  std::vector<RemoteFile> listTree(std::string_view remotePath, std::string_view revision,
                                   const std::optional<std::string>& startPath,
                                   const RepoIncludeRule& rule, bool* complete = nullptr) const;

 private:
  struct Walk {
    std::vector<RemoteFile> files;
    bool complete = true;
    int pages = 0;
  };

  void listFolder(std::string_view remotePath, std::string_view revision,
                  const std::optional<std::string>& path, const RepoIncludeRule& rule, int depth,
                  Walk& walk) const;
  // One page, bounded in size, time and stalls.
  HttpResponse fetchPage(const std::string& url, bool authorized, const std::string& label) const;

  HttpSession& session_;
  const ModelRegistry& registry_;
  DownloadConfig config_;
  const Deadline& deadline_;
  Logger logger_{"HFTreeLister"};
};

}  // namespace voxtrel
