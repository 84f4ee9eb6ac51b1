#pragma once
// Fills a repository's cache folder from the hub: lists the files wanted, refuses listed paths
// that would land outside the folder, and downloads the rest concurrently (at most
// `maxConcurrentFiles` at a time), each file under the retry policy. Thread-safe for calls on
// different folders; the worker threads of one call share a progress tracker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoxtrelAudio/ModelRegistry.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/Download/Deadline.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class HttpSession;

struct DownloadServices {
  HttpSession& session;
  const ModelRegistry& registry;
  RetryPolicy retry;
  Sleeper sleep;
  bool offline = false;
};

class RepositoryDownloader {
 public:
  explicit RepositoryDownloader(const DownloadServices& services) : services_(services) {}

  // Whole repository into root + folderName: the required names of the variant plus
  // `additionalNames`, with the sub path stripped from the local paths. Progress runs to 0.5.
  void downloadRepository(Repo repo, const std::filesystem::path& root,
                          const std::optional<std::string>& variant,
                          const std::vector<std::string>& additionalNames,
                          const DownloadConfig& config, const ProgressHandler& progress) const;

  // Every file below `subdirectory` (the root when empty) into `folder`, keeping the full
  // repository path, except those `shouldSkip` names and those already there at their listed
  // size. Progress runs to 1.
  void downloadSubdirectory(Repo repo, std::string_view subdirectory,
                            const std::filesystem::path& folder, const DownloadConfig& config,
                            const ProgressHandler& progress,
                            const std::function<bool(const RemoteFile&)>& shouldSkip) const;

  // The files of the repository that belong to the needed names, as listed; `*complete` as for
  // HFTreeLister::listTree.
  std::vector<RemoteFile> listNeeded(Repo repo, const std::vector<std::string>& neededNames,
                                     const DownloadConfig& config, const Deadline& deadline,
                                     bool* complete = nullptr) const;

 private:
  struct Job {
    RemoteFile file;
    std::filesystem::path destination;
  };

  // The jobs minus files that other listed paths need as a folder; such a file that belongs to
  // a required name fails the download before anything is fetched.
  std::vector<Job> withoutFolderClashes(
      std::vector<Job> jobs, const std::function<bool(const RemoteFile&)>& required) const;
  // Downloads the jobs within the deadline, which grows by the time their listed bytes allow.
  void transfer(Repo repo, const std::filesystem::path& folder, const std::vector<Job>& jobs,
                const DownloadConfig& config, Deadline& deadline, const ProgressHandler& progress,
                double scale) const;
  void downloadOne(Repo repo, const Job& job, const DownloadConfig& config,
                   const Deadline& deadline,
                   const std::function<void(std::int64_t)>& onBytes) const;

  DownloadServices services_;
  Logger logger_{"ModelHub"};
};

}  // namespace voxtrel
