/*
 * Makes sure a repository folder of the model cache is present and current, loads its compiled
 * models through a caller's callback, and deletes and fetches the folder again once when loading
 * fails. workFor packs a request into a RepositoryWork whose ensure and load closures call
 * ensureCached and loadEach. runLocked runs them under the folder's RepositoryLock, exclusive
 * while fetching and shared while loading. loadRepository wraps runLocked: it rethrows failures
 * that should keep the cache, grants one refetch per folder through refetched_, and after a second
 * failure calls diagnoseSizes to compare local file sizes with the listed ones.
 */
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/RepositoryDownloader.h"
#include "VoxtrelAudio/Shared/Download/RepositoryLock.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

// Joins names with ", "; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// snprintf into 64 bytes cuts off longer output; callers pass only "%.1f" and "%.2f" of a double.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string hostSummary() {
  utsname system{};
  ::uname(&system);
  // Physical pages times page size, divided by 2^30. For example, 4,194,304 pages of 4096 bytes
  // give 16.0 GiB.
  const double memoryGiB = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024 * 1024);
  return std::string(system.sysname) + " " + system.release + " " + system.machine + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " +
         formatted("%.1f", memoryGiB) + " GiB RAM";
}

// The session is built from settings_.environment, the member, not from the moved-from parameter.
// This relies on settings_ being declared before session_ so that it is initialised first.
ModelHub::ModelHub(ModelHubSettings settings)
    : settings_(std::move(settings)),
      session_(std::make_unique<HttpSession>(settings_.environment)) {}

ModelHub::~ModelHub() = default;

fs::path ModelHub::defaultModelsDirectory() const {
  return settings_.environment.defaultModelsDirectory();
}

fs::path ModelHub::repositoryFolder(Repo repo, const std::optional<fs::path>& root) const {
  // With no root given, the folder goes under the default models directory.
  return root.value_or(defaultModelsDirectory()) / folderName(repo);
}

void ModelHub::download(Repo repo, const fs::path& directory,
                        const std::optional<std::string>& variant,
                        const std::vector<std::string>& additionalModelNames,
                        const DownloadConfig& config, const ProgressHandler& progressHandler) {
  // A new downloader per call borrows the hub's session, registry, retry policy, sleeper and
  // offline flag.
  const RepositoryDownloader downloader(
      {*session_, settings_.registry, settings_.retry, settings_.sleep, offline_});
  downloader.downloadRepository(repo, directory, variant, additionalModelNames, config,
                                progressHandler);
}

void ModelHub::download(Repo repo, std::string_view subdirectory, const fs::path& directory,
                        const DownloadConfig& config, const ProgressHandler& progressHandler,
                        const std::function<bool(const RemoteFile&)>& shouldSkip) {
  const RepositoryDownloader downloader(
      {*session_, settings_.registry, settings_.retry, settings_.sleep, offline_});
  downloader.downloadSubdirectory(repo, subdirectory, directory, config, progressHandler,
                                  shouldSkip);
}

void ModelHub::clearCache(Repo repo, const std::optional<fs::path>& directory) {
  // remove_all removes the whole repository folder and leaves the root in place.
  fs::remove_all(repositoryFolder(repo, directory));
}

void ModelHub::clearAllCaches() {
  fs::remove_all(settings_.environment.defaultModelsDirectory());
  fs::remove_all(settings_.environment.secondaryCacheDirectory());
  logger_.info("All model caches cleared");
}

// The closures hold `request` by reference and copy `loadOne`, so the returned work must run while
// the request still exists. loadModels and loadModelsWithRecovery use it within one expression.
// neededNames is the required names of the repository and variant plus the requested model names.
RepositoryWork ModelHub::workFor(const ModelRequest& request, const LoadOne& loadOne) {
  auto needed = ModelNames::getRequiredModelNames(request.repo, request.variant);
  needed.insert(request.modelNames.begin(), request.modelNames.end());
  return {request.repo,
          request.directory,
          [this, &request] { ensureCached(request); },
          [this, &request, loadOne] { loadEach(request, loadOne); },
          {needed.begin(), needed.end()},
          request.config};
}

// There are three outcomes. If the marker is current and nothing is missing, nothing is fetched
// and one progress report is sent. If offline, modelMissing is thrown. Otherwise the whole
// repository is downloaded into the root, which fetches anything stale or missing.
void ModelHub::ensureCached(const ModelRequest& request) {
  const fs::path root = request.directory.value_or(defaultModelsDirectory());
  fs::create_directories(root);
  const fs::path folder = root / folderName(request.repo);
  const std::string revision =
      settings_.registry.mapRevision(remotePath(request.repo), voxtrel::revision(request.repo));
  auto needed = ModelNames::getRequiredModelNames(request.repo, request.variant);
  needed.insert(request.modelNames.begin(), request.modelNames.end());

  const bool current = isCacheCurrent(folder, revision);
  auto missing = missingNames(folder, needed);
  if (current && missing.empty()) {
    logger_.info("Found " + folderName(request.repo) + " locally, no download needed");
    if (request.progressHandler) {
      const int count = static_cast<int>(needed.size());
      // Reports 0.5 with all files counted done, because loadEach fills the second half of the
      // progress range.
      request.progressHandler({0.5, DownloadPhase::downloading(count, count)});
    }
  } else if (offline_) {
    // A stale revision with all files present still lists every needed name, so the error never
    // carries an empty list.
    if (missing.empty()) {
      missing.assign(needed.begin(), needed.end());
    }
    logger_.error("Offline mode: required models missing at " + folder.string() + ": " +
                  joined(missing));
    throw DownloadError::modelMissing(folderName(request.repo), missing);
  } else {
    logger_.info("Models not found in cache at " + folder.string());
    download(request.repo, root, request.variant, request.modelNames, request.config,
             request.progressHandler);
  }
}

// Fractions run 0.5 + 0.5 × index / count; with two models that gives 0.5, 0.75, then 1.0 at the
// end. With no names, the loop never divides by the zero count.
void ModelHub::loadEach(const ModelRequest& request, const LoadOne& loadOne) {
  const fs::path folder = repositoryFolder(request.repo, request.directory);
  const auto count = static_cast<double>(request.modelNames.size());
  for (std::size_t index = 0; index < request.modelNames.size(); ++index) {
    const std::string& name = request.modelNames[index];
    const fs::path path = folder / name;
    // The layout check runs before the loader, so a damaged folder throws ModelLayoutError before
    // the caller's code sees it.
    checkCompiledModelLayout(path, name);
    if (request.progressHandler) {
      request.progressHandler(
          {0.5 + 0.5 * static_cast<double>(index) / count, DownloadPhase::compiling(name)});
    }
    const auto started = std::chrono::steady_clock::now();
    // The time measured covers only the caller's loader, not the layout check or the progress
    // report.
    loadOne(name, path);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    logger_.info("Compiled model " + name + " in " + formatted("%.2f", ms) +
                 " ms :: " + hostSummary());
  }
  if (request.progressHandler) {
    request.progressHandler({1.0, DownloadPhase::compiling("")});
  }
}

void ModelHub::runLocked(const RepositoryWork& work) {
  // The exclusive lock during ensure keeps processes sharing the cache from fetching into one
  // folder at once. Switching to shared lets several loaders read together. The lock is released
  // when it leaves scope, also on a throw.
  RepositoryLock lock(repositoryFolder(work.repo, work.directory), RepositoryLock::Mode::exclusive);
  work.ensure();
  lock.change(RepositoryLock::Mode::shared);
  work.load();
}

bool ModelHub::claimRefetch(const fs::path& folder) {
  std::scoped_lock lock(refetchedMutex_);
  // set::insert reports true only the first time a path is added, so exactly one caller per folder
  // gets the refetch. The mutex makes this hold across threads.
  return refetched_.insert(folder).second;
}

void ModelHub::loadRepository(const RepositoryWork& work) {
  std::call_once(hostSummaryLogged_,
                 [this] { logger_.info("Host environment: " + hostSummary()); });
  const fs::path folder = repositoryFolder(work.repo, work.directory);
  try {
    runLocked(work);
    return;
  } catch (const std::exception& error) {
    const std::string description = error.what();
    // The checks are ordered. Offline, cancellation, transient network errors, hit limits and an
    // already spent refetch all rethrow and keep the cache. Only the remaining failures fall
    // through to deletion below.
    if (offline_) {
      logger_.error("Offline mode: load failed and re-download blocked. " + description);
      throw;
    }
    if (isCancellation(error)) {
      logger_.info("Load cancelled; preserving model cache. " + description);
      throw;
    }
    if (isRetryable(error)) {
      logger_.warning(
          "Load failed with transient network error; preserving model cache for resume. " +
          description);
      throw;
    }
    if (isLimitExceeded(error)) {
      logger_.warning("Download stopped at a bound; preserving model cache for resume. " +
                      description);
      throw;
    }
    if (!claimRefetch(folder)) {
      logger_.warning("Load failed again after the cache was fetched anew: " + description);
      throw;
    }
    logger_.warning("First load failed: " + description);
  }
  logger_.info("Deleting cache and re-downloading…");
  {
    // Deletion happens under the exclusive lock so that no other process is loading or fetching
    // the folder meanwhile. The error_code overload logs a failure instead of throwing, and the
    // retry then overwrites what is left.
    const RepositoryLock lock(folder, RepositoryLock::Mode::exclusive);
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
      logger_.warning("Failed to delete cache: " + error.message());
      logger_.info("Will attempt to overwrite during re-download");
    } else {
      logger_.info("Successfully deleted corrupted cache at " + folder.string());
    }
  }
  try {
    // The second attempt calls ensureCached again, which re-downloads the now missing folder.
    runLocked(work);
  } catch (const std::exception& failure) {
    // The size diagnosis is only logged; the original failure is rethrown unchanged.
    if (!isCancellation(failure) && !work.neededNames.empty()) {
      diagnoseSizes(work);
    }
    throw;
  }
}

// Any error while listing the remote files just logs and returns, so the diagnosis never replaces
// the load failure.
void ModelHub::diagnoseSizes(const RepositoryWork& work) {
  const fs::path folder = repositoryFolder(work.repo, work.directory);
  std::vector<RemoteFile> files;
  try {
    const RepositoryDownloader downloader(
        {*session_, settings_.registry, settings_.retry, settings_.sleep, offline_});
    files = downloader.listNeeded(work.repo, work.neededNames, work.config,
                                  Deadline(work.config.deadline));
  } catch (const std::exception& error) {
    logger_.warning(std::string("Load-failure size diagnosis unavailable: ") + error.what());
    return;
  }
  const auto sub = subPath(work.repo);
  const std::string prefix = sub ? *sub + "/" : std::string();
  std::vector<std::string> smaller;
  int compared = 0;
  for (const auto& file : files) {
    // A negative listed size means the size is unknown; such files are left out of the comparison
    // and the count.
    if (file.size < 0) {
      continue;
    }
    // Listed paths carry the repository's sub path, but the cache stores them without it: with sub
    // path "s", "s/a.bin" is found at folder/"a.bin". With no sub path the prefix is empty and the
    // path is unchanged.
    const std::string local =
        file.path.starts_with(prefix) ? file.path.substr(prefix.size()) : file.path;
    const auto destination = safeDestination(folder, local);
    if (!destination) {
      continue;
    }
    ++compared;
    std::error_code error;
    // A missing or non-regular file counts as size 0, so it is reported as smaller whenever its
    // listed size is positive.
    const auto size = fs::is_regular_file(*destination, error)
                          ? static_cast<std::int64_t>(fs::file_size(*destination, error))
                          : 0;
    if (size < file.size) {
      smaller.push_back(local);
    }
  }
  if (!smaller.empty()) {
    logger_.warning("Load still failing and " + std::to_string(smaller.size()) +
                    " file(s) are smaller than their published size on the hub — the cache is "
                    "truncated; delete the model's cache folder and download it again: " +
                    joined(smaller));
  } else {
    // `compared` counts only the files actually checked, which excludes those of unknown size and
    // refused paths.
    logger_.warning("Load still failing but all " + std::to_string(compared) +
                    " files match their published sizes on the hub — the download is intact "
                    "and downloading again cannot fix this. The model likely cannot run on this "
                    "machine; try a different precision or variant.");
  }
}

}  // namespace voxtrel
