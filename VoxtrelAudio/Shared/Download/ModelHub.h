#pragma once
// The model cache and its hub: makes sure a repository's files are on disk (downloading what is
// missing or stale), loads compiled models through a caller-given loader, and recovers from a
// corrupt cache by fetching it again once. One hub per program; its public calls may run on any
// thread (the offline switch is atomic, downloads of different repositories do not share state).
//
//   ModelHub hub({ModelRegistry::make(std::nullopt, environment), environment});
//   auto models = hub.loadModelsWithRecovery<MyModel>(request, [](const auto& path, auto units) {
//     return MyModel::load(path, units);
//   });

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VoxtrelAudio/ModelRegistry.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/ComputeUnits.h"
#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"
#include "VoxtrelAudio/Shared/Download/DownloadTypes.h"
#include "VoxtrelAudio/Shared/Download/RetryPolicy.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class HttpSession;

struct ModelHubSettings {
  ModelRegistry registry;
  DownloadEnvironment environment;
  RetryPolicy retry;             // per file: 4 attempts, back-off from 1 s
  Sleeper sleep = sleepSeconds;  // the wait between attempts
};

// What to load: `modelNames` (compiled model folders) from `repo`, in the cache below
// `directory` (the default models root when absent).
struct ModelRequest {
  Repo repo = Repo::diarizer;
  std::vector<std::string> modelNames;
  std::optional<std::filesystem::path> directory;
  ComputeUnits computeUnits = ComputeUnits::all;
  std::optional<std::string> variant;
  DownloadConfig config;
  ProgressHandler progressHandler;
};

// What a loader does with one repository folder of the cache: `ensure` makes its files present
// (downloading what is missing; it runs under the folder's exclusive lock, so that processes
// sharing the cache never fetch into one folder at once), then `load` loads them (under the
// shared lock). `neededNames` (paths below the folder) are compared with their listed sizes when
// a load still fails after the folder was fetched again.
struct RepositoryWork {
  Repo repo = Repo::diarizer;
  std::optional<std::filesystem::path> directory;  // the cache root; the default when absent
  std::function<void()> ensure;
  std::function<void()> load;
  std::vector<std::string> neededNames;
  DownloadConfig config;
};

// Loads one compiled model folder with the given compute units; throws on failure.
template <typename Model>
using ModelLoader = std::function<Model(const std::filesystem::path& modelPath, ComputeUnits)>;

class ModelHub {
 public:
  explicit ModelHub(ModelHubSettings settings);
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // Off by default: no request reaches the network while it is on.
  void setOfflineMode(bool offline) { offline_ = offline; }
  bool offlineMode() const { return offline_; }

  std::filesystem::path defaultModelsDirectory() const;
  // root + folderName of the repository.
  std::filesystem::path repositoryFolder(Repo repo,
                                         const std::optional<std::filesystem::path>& root) const;

  // Ensures the needed files are cached, then loads each of `modelNames` in order.
  template <typename Model>
  std::map<std::string, Model> loadModels(const ModelRequest& request,
                                          const ModelLoader<Model>& load) {
    std::map<std::string, Model> models;
    runLocked(workFor(request, collector(models, request, load)));
    return models;
  }

  // `loadModels` through `loadRepository`.
  template <typename Model>
  std::map<std::string, Model> loadModelsWithRecovery(const ModelRequest& request,
                                                      const ModelLoader<Model>& load) {
    std::map<std::string, Model> models;
    loadRepository(workFor(request, collector(models, request, load)));
    return models;
  }

  // Runs the work's `ensure` and `load` under the folder's lock. On a failure that is not
  // transient: deletes the folder, fetches it again and loads once more, at most once per folder
  // for the life of this hub; when that fails too, logs whether the cached files are truncated.
  void loadRepository(const RepositoryWork& work);

  // Whole-repository download into directory + folderName.
  void download(Repo repo, const std::filesystem::path& directory,
                const std::optional<std::string>& variant,
                const std::vector<std::string>& additionalModelNames, const DownloadConfig& config,
                const ProgressHandler& progressHandler);

  // The files below one repository path into `directory`, keeping their repository paths.
  void download(Repo repo, std::string_view subdirectory, const std::filesystem::path& directory,
                const DownloadConfig& config, const ProgressHandler& progressHandler,
                const std::function<bool(const RemoteFile&)>& shouldSkip);

  void clearCache(Repo repo, const std::optional<std::filesystem::path>& directory);
  void clearAllCaches();

 private:
  using LoadOne = std::function<void(const std::string& name, const std::filesystem::path& path)>;

  template <typename Model>
  static LoadOne collector(std::map<std::string, Model>& models, const ModelRequest& request,
                           const ModelLoader<Model>& load) {
    return [&models, &request, &load](const std::string& name, const std::filesystem::path& path) {
      models.insert_or_assign(name, load(path, request.computeUnits));
    };
  }

  RepositoryWork workFor(const ModelRequest& request, const LoadOne& loadOne);
  void ensureCached(const ModelRequest& request);
  void loadEach(const ModelRequest& request, const LoadOne& loadOne);
  void runLocked(const RepositoryWork& work);
  // Whether the folder may still be deleted and fetched again in this hub's life.
  bool claimRefetch(const std::filesystem::path& folder);
  void diagnoseSizes(const RepositoryWork& work);

  ModelHubSettings settings_;
  std::unique_ptr<HttpSession> session_;
  std::atomic<bool> offline_ = false;
  std::once_flag hostSummaryLogged_;
  std::mutex refetchedMutex_;
  std::set<std::filesystem::path> refetched_;
  Logger logger_{"ModelHub"};
};

// One line about the machine: system, release, architecture, processors and memory.
std::string hostSummary();

}  // namespace voxtrel
