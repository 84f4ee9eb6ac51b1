/*
 * Fills a repository's cache folder from the hub in three stages: list the wanted files, turn them
 * into jobs with checked destinations, then transfer the jobs on worker threads. listNeeded builds
 * a RepoIncludeRule from the needed names, and for names with nothing found below the sub path it
 * lists again from the repository root. Both download entry points drop or fail on paths that
 * leave the folder and on files that other jobs need as folders. transfer then makes parent
 * folders one job at a time before workers share a job index, a progress tracker and the first
 * failure. downloadOne runs each file under the retry policy and the shared deadline.
 */
#include "VoxtrelAudio/Shared/Download/RepositoryDownloader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/DownloadProgressTracker.h"
#include "VoxtrelAudio/Shared/Download/FileDownloader.h"
#include "VoxtrelAudio/Shared/Download/HFTreeLister.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/UrlPath.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

// A listing cut short by a repeating page cursor leaves files unknown, so the download cannot
// be complete.
DownloadError incompleteListing(const std::string& label) {
  return DownloadError::downloadFailed(
      label, "the hub's listing repeats a page cursor, so the list of files is incomplete");
}

std::string prefixOf(const std::optional<std::string>& subPath) {
  // With no sub path the prefix is empty, so prefix + name is just the name.
  return subPath ? *subPath + "/" : std::string();
}

// Whether a listed path belongs to one of the names (a file of that name or inside that folder).
bool belongsTo(std::string_view path, const std::string& prefix,
               const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    const std::string full = prefix + name;
    // Comparing against full + "/" stops a name "a" from claiming "ab/x".
    return path == full || path.starts_with(full + "/");
  });
}

// Creates the parent folders of `file` below `folder`, removing plain files in the way.
void makeParents(const fs::path& folder, const fs::path& file, const Logger& logger) {
  fs::path current = folder;
  // The parts between folder and the file's parent; a lone "." comes out when the file sits
  // directly in folder.
  const fs::path relative = file.parent_path().lexically_relative(folder);
  for (const auto& part : relative) {
    if (part == ".") {
      continue;
    }
    current /= part;
    std::error_code error;
    // symlink_status judges a symlink itself rather than its target, so a symlink in the way, even
    // one pointing to a directory, is removed.
    const auto status = fs::symlink_status(current, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
      logger.info("Removing file blocking directory creation: " + current.string());
      fs::remove(current);
    }
    // Checked again because the part may just have been removed or may never have existed.
    if (!fs::exists(fs::symlink_status(current, error))) {
      fs::create_directory(current);
    }
  }
}

}  // namespace

std::vector<RemoteFile> RepositoryDownloader::listNeeded(
    Repo repo, const std::vector<std::string>& neededNames, const DownloadConfig& config,
    const Deadline& deadline, bool* complete) const {
  const auto sub = subPath(repo);
  const std::string prefix = prefixOf(sub);
  RepoIncludeRule rule{sub, {}};
  for (const auto& name : neededNames) {
    // Each name becomes a folder-style pattern under the sub path. For example, sub
    // "optimized/ami" and name "a.mlmodelc" give "optimized/ami/a.mlmodelc/".
    rule.patterns.push_back(prefix + name + "/");
  }
  const HFTreeLister lister(services_.session, services_.registry, config, deadline);
  const std::string remote = remotePath(repo);
  const std::string revision = services_.registry.mapRevision(remote, voxtrel::revision(repo));
  bool whole = true;
  auto files = lister.listTree(remote, revision, sub, rule, &whole);

  // Names with no listed file below the sub path are looked for again at the repository root, with
  // patterns that carry no prefix.
  std::vector<std::string> lacking;
  for (const auto& name : neededNames) {
    const bool listed = std::any_of(files.begin(), files.end(), [&](const RemoteFile& file) {
      return belongsTo(file.path, prefix, {name});
    });
    if (!listed) {
      lacking.push_back(name);
    }
  }
  if (!lacking.empty()) {
    RepoIncludeRule rootRule{std::nullopt, {}};
    for (const auto& name : lacking) {
      rootRule.patterns.push_back(name + "/");
    }
    bool rootWhole = true;
    // Root results are added only when their path is not already known, so no file is queued
    // twice.
    for (auto& file : lister.listTree(remote, revision, std::nullopt, rootRule, &rootWhole)) {
      if (std::none_of(files.begin(), files.end(),
                       [&](const RemoteFile& known) { return known.path == file.path; })) {
        files.push_back(std::move(file));
      }
    }
    // The result counts as complete only if both listings were complete.
    whole = whole && rootWhole;
  }
  if (complete) {
    *complete = whole;
  }
  return files;
}

void RepositoryDownloader::downloadRepository(Repo repo, const fs::path& root,
                                              const std::optional<std::string>& variant,
                                              const std::vector<std::string>& additionalNames,
                                              const DownloadConfig& config,
                                              const ProgressHandler& progress) const {
  const std::string folderName = voxtrel::folderName(repo);
  if (services_.offline) {
    throw DownloadError::networkDisabled("download(" + folderName + ")");
  }
  logger_.info("Downloading " + folderName + " from HuggingFace...");
  // The set merges required and additional names without duplicates before becoming the list used
  // for the patterns and checks.
  auto neededSet = ModelNames::getRequiredModelNames(repo, variant);
  neededSet.insert(additionalNames.begin(), additionalNames.end());
  const std::vector<std::string> needed(neededSet.begin(), neededSet.end());
  if (progress) {
    progress({0.0, DownloadPhase::listing()});
  }
  Deadline deadline(config.deadline);
  bool complete = true;
  const auto files = listNeeded(repo, needed, config, deadline, &complete);
  // An incomplete listing fails before the cache folder is touched, since some needed files could
  // be missing without notice.
  if (!complete) {
    throw incompleteListing(folderName);
  }

  const fs::path folder = root / folderName;
  prepareRepositoryFolder(
      folder, services_.registry.mapRevision(remotePath(repo), voxtrel::revision(repo)));
  const std::string prefix = prefixOf(subPath(repo));
  std::vector<Job> jobs;
  for (const auto& file : files) {
    // Strips the sub path, so "optimized/ami/config.json" lands at folder/config.json. Paths found
    // by the root listing lack the prefix and keep their full path.
    const std::string local =
        file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.path;
    const auto destination = safeDestination(folder, local);
    if (!destination) {
      logger_.warning("Refusing listed path outside the repository folder: " + file.path);
      // Only an unsafe path that belongs to a needed name, below the sub path or at the root,
      // fails the download; any other unsafe path is skipped.
      if (belongsTo(file.path, prefix, needed) || belongsTo(file.path, "", needed)) {
        throw DownloadError::downloadFailed(file.path, "listed path leaves the repository folder");
      }
      continue;
    }
    jobs.push_back({file, *destination});
  }
  jobs = withoutFolderClashes(std::move(jobs), [&](const RemoteFile& file) {
    return belongsTo(file.path, prefix, needed) || belongsTo(file.path, "", needed);
  });
  logger_.info("Found " + std::to_string(jobs.size()) + " files to download");
  // A scale of 0.5 caps this call's progress at half.
  transfer(repo, folder, jobs, config, deadline, progress, 0.5);

  // The folder is checked afterwards, so a needed name that never arrived fails as modelNotFound,
  // reporting the first missing name.
  const auto missing = missingNames(folder, neededSet);
  if (!missing.empty()) {
    throw DownloadError::modelNotFound(folderName + "/" + missing.front());
  }
  logger_.info("Downloaded all required models for " + folderName);
}

void RepositoryDownloader::downloadSubdirectory(
    Repo repo, std::string_view subdirectory, const fs::path& folder, const DownloadConfig& config,
    const ProgressHandler& progress,
    const std::function<bool(const RemoteFile&)>& shouldSkip) const {
  const std::string label =
      subdirectory.empty() ? std::string("repo root") : std::string(subdirectory);
  if (services_.offline) {
    throw DownloadError::networkDisabled("download(" + label + ")");
  }
  if (progress) {
    progress({0.0, DownloadPhase::listing()});
  }
  Deadline deadline(config.deadline);
  const HFTreeLister lister(services_.session, services_.registry, config, deadline);
  const std::string remote = remotePath(repo);
  const auto start = subdirectory.empty() ? std::nullopt : std::optional<std::string>(subdirectory);
  bool complete = true;
  const auto files = lister.listTree(remote, services_.registry.mapRevision(remote, revision(repo)),
                                     start, RepoIncludeRule{}, &complete);
  logger_.info("Found " + std::to_string(files.size()) + " files in " + label);
  if (!complete) {
    throw incompleteListing(label);
  }

  fs::create_directories(folder);
  std::vector<Job> jobs;
  for (const auto& file : files) {
    if (shouldSkip && shouldSkip(file)) {
      continue;
    }
    const auto destination = safeDestination(folder, file.path);
    if (!destination) {
      logger_.warning("Refusing listed path outside the repository folder: " + file.path);
      throw DownloadError::downloadFailed(file.path, "listed path leaves the repository folder");
    }
    std::error_code error;
    // Skips a file already on disk at its listed size. A negative listed size means it is unknown,
    // so such a file is queued again.
    if (file.size >= 0 && fs::is_regular_file(*destination, error) &&
        static_cast<std::int64_t>(fs::file_size(*destination, error)) == file.size) {
      continue;
    }
    jobs.push_back({file, *destination});
  }
  // Every listed file of the folder is wanted.
  jobs = withoutFolderClashes(std::move(jobs), [](const RemoteFile&) { return true; });
  transfer(repo, folder, jobs, config, deadline, progress, 1.0);
}

std::vector<RepositoryDownloader::Job> RepositoryDownloader::withoutFolderClashes(
    std::vector<Job> jobs, const std::function<bool(const RemoteFile&)>& required) const {
  std::set<fs::path> folders;
  for (const auto& job : jobs) {
    // Records every ancestor of every destination. The inner loop stops at the first ancestor
    // already in the set, because that ancestor's own ancestors were added with it.
    fs::path parent = job.destination.parent_path();
    while (!parent.empty() && folders.insert(parent).second) {
      parent = parent.parent_path();
    }
  }
  std::vector<Job> kept;
  for (auto& job : jobs) {
    // A destination that is an ancestor of another destination would have to be both a file and a
    // folder.
    if (!folders.contains(job.destination)) {
      kept.push_back(std::move(job));
      continue;
    }
    logger_.warning("Refusing listed file that other listed paths need as a folder: " +
                    job.file.path);
    if (required(job.file)) {
      throw DownloadError::downloadFailed(job.file.path, "listed both as a file and as a folder");
    }
  }
  return kept;
}

void RepositoryDownloader::transfer(Repo repo, const fs::path& folder, const std::vector<Job>& jobs,
                                    const DownloadConfig& config, Deadline& deadline,
                                    const ProgressHandler& progress, double scale) const {
  std::vector<std::int64_t> sizes;
  double bytes = 0;
  for (const auto& job : jobs) {
    sizes.push_back(job.file.size);
    // Negative (unknown) sizes count as zero toward the deadline extension but go to the tracker
    // as listed.
    bytes += static_cast<double>(std::max<std::int64_t>(job.file.size, 0));
  }
  if (config.deadlineBytesPerSecond > 0) {
    // For example, 200 MB of jobs at 10 MB/s extends the deadline by 20 seconds.
    deadline.extend(bytes / config.deadlineBytesPerSecond);
  }
  DownloadProgressTracker tracker(sizes, scale, progress);
  // Folders first, one job after another: workers that shared a parent would otherwise race to
  // replace a file blocking it, one removing the folder another had just made.
  for (const auto& job : jobs) {
    makeParents(folder, job.destination, logger_);
  }
  std::mutex mutex;
  std::size_t next = 0;
  std::exception_ptr failure;
  const auto work = [&] {
    while (true) {
      std::size_t index = 0;
      {
        std::scoped_lock lock(mutex);
        // After the first failure no new job starts; jobs already running still finish.
        if (failure || next >= jobs.size()) {
          return;
        }
        index = next++;
      }
      try {
        // The callback reports bytes into this job's slot of the tracker, which the workers share.
        downloadOne(repo, jobs[index], config, deadline,
                    [&](std::int64_t done) { tracker.setFileBytes(index, done); });
        tracker.fileCompleted(index);
      } catch (...) {
        std::scoped_lock lock(mutex);
        if (!failure) {
          failure = std::current_exception();
        }
      }
    }
  };
  // A configured limit below one still gives one worker, never more workers than jobs; with no
  // jobs, no thread starts.
  const auto workers = std::min<std::size_t>(std::max(config.maxConcurrentFiles, 1), jobs.size());
  {
    // Each jthread joins when the vector leaves this scope, so failure is read only after every
    // worker has stopped.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back(work);
    }
  }
  // Only the first failure is rethrown; later ones are dropped.
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void RepositoryDownloader::downloadOne(Repo repo, const Job& job, const DownloadConfig& config,
                                       const Deadline& deadline,
                                       const std::function<void(std::int64_t)>& onBytes) const {
  const std::string remote = remotePath(repo);
  const FileDownloadRequest request{
      services_.registry.resolveModel(remote, encodeUrlPath(job.file.path),
                                      services_.registry.mapRevision(remote, revision(repo))),
      job.file.path, job.destination, job.file.size};
  try {
    services_.retry.withRetry(
        job.file.path,
        [&](int attempt) {
          // The offline and deadline checks run on every attempt, so retries stop once either
          // applies.
          if (services_.offline) {
            throw DownloadError::networkDisabled("download(" + job.file.path + ")");
          }
          throwIfPassed(deadline, job.file.path);
          DownloadConfig bounded = config;
          // Each attempt's timeout is passed through deadline.bound, as is each wait between
          // attempts.
          bounded.timeout = deadline.bound(config.timeout);
          FileDownloader(services_.session, bounded, onBytes).download(request, attempt);
        },
        [&](double seconds) { services_.sleep(deadline.bound(seconds)); }, logger_);
  } catch (const std::exception& error) {
    // A failure after the deadline passed is the deadline's doing (a request it cut short).
    if (!isLimitExceeded(error)) {
      // When this throws, its deadline error replaces the original one; otherwise the original
      // error is rethrown below.
      throwIfPassed(deadline, job.file.path);
    }
    throw;
  }
}

}  // namespace voxtrel
