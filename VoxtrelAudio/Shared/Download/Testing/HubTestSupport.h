/*
 * A gtest base fixture for tests that run ModelHub against the local hub. The constructor fills
 * the diarizer repository with the two requested compiled models, a third model and a config file.
 * modelHub() builds a single ModelHub lazily, so tests must set token and change the fixture
 * before the first call. The hub's sleeper appends each retry delay to waits under a lock. The
 * remaining helpers filter the hub's request log, read expected bytes from the served folder and
 * search downloaded files by name.
 */
#pragma once
// Shared set-up of the tests that run the download layer against the local hub: a hub with the
// diarizer repository, a model hub pointed at it with recorded (not waited) retry delays, and a
// loader that records what it loads.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VoxtrelAudio/Shared/Download/ModelHub.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace voxtrel::testing {

inline constexpr const char* kDiarizerRepo = "VoxtrelInference/speaker-diarization-coreml";
inline constexpr const char* kSortformerRepo = "VoxtrelInference/diar-streaming-sortformer-coreml";
inline constexpr const char* kLseendRepo = "VoxtrelInference/ls-eend-coreml";
inline constexpr const char* kSegmentation = "pyannote_segmentation.mlmodelc";
inline constexpr const char* kEmbedding = "wespeaker_v2.mlmodelc";

// Records the path and compute units the loader was handed, so tests can check both.
struct FakeModel {
  std::filesystem::path path;
  ComputeUnits units = ComputeUnits::all;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    fixture.addCompiledModel(kDiarizerRepo, kSegmentation, 4096);
    fixture.addCompiledModel(kDiarizerRepo, kEmbedding, 6000);
    // This model is in the repository but not among diarizerRequest's model names.
    fixture.addCompiledModel(kDiarizerRepo, "Unused.mlmodelc", 100);
    fixture.addFile(kDiarizerRepo, "config.json", "{}");
  }

  // Points the registry at the given hub and puts home and data home under the fixture's scratch
  // folder. The token is copied at call time.
  DownloadEnvironment environment(const voxtrel::testing::LocalHub& server) const {
    DownloadEnvironment env;
    env.registryURL = server.baseURL();
    env.huggingFaceToken = token;
    env.home = fixture.scratch() / "home";
    env.dataHome = env.home / ".local/share";
    return env;
  }

  // Built on first use and reused afterwards, so changes to token after that first call do not
  // reach this hub.
  ModelHub& modelHub() {
    if (!hub_) {
      hub_ = makeHub();
    }
    return *hub_;
  }

  // A hub of its own (as another process would have) at the fixture's hub.
  std::unique_ptr<ModelHub> makeHub() {
    // Four attempts with back-off of 1, 2 and 4 s. The sleeper records the delays instead of
    // waiting, under mutex_.
    const auto env = environment(fixture.hub());
    return std::make_unique<ModelHub>(ModelHubSettings{ModelRegistry::make(std::nullopt, env), env,
                                                       RetryPolicy{4, 1.0}, [this](double s) {
                                                         std::scoped_lock lock(mutex_);
                                                         waits.push_back(s);
                                                       }});
  }

  std::filesystem::path modelsRoot() const { return fixture.scratch() / "models"; }
  std::filesystem::path diarizerFolder() const { return modelsRoot() / "speaker-diarization"; }

  ModelRequest diarizerRequest() const {
    ModelRequest request;
    request.repo = Repo::diarizer;
    request.modelNames = {kSegmentation, kEmbedding};
    request.directory = modelsRoot();
    return request;
  }

  // Loads the request through the shared hub, recording every loaded path in loaded.
  std::map<std::string, FakeModel> load(const ModelRequest& request) {
    return modelHub().loadModels<FakeModel>(request, recordingLoader());
  }

  // Appends each path to loaded and returns it with the compute units it was given.
  ModelLoader<FakeModel> recordingLoader() {
    return [this](const std::filesystem::path& path, ComputeUnits units) {
      loaded.push_back(path);
      return FakeModel{path, units};
    };
  }

  // Requests of the hub whose target contains `part`.
  std::vector<voxtrel::testing::HubRequest> requestsFor(const std::string& part) const {
    // Plain substring match on the raw target, so a part such as a model name matches both listing
    // and file requests that contain it.
    std::vector<voxtrel::testing::HubRequest> matching;
    for (const auto& request : fixture.hub().requests()) {
      if (request.target.find(part) != std::string::npos) {
        matching.push_back(request);
      }
    }
    return matching;
  }

  // The served copy of a file, for comparing against what was downloaded.
  std::string hubBytes(const std::string& repository, const std::string& path) const {
    return mervane::testing::readBytes(fixture.repositoryFolder(repository) / path);
  }

  // Every file below `folder` whose name contains `part`.
  static std::vector<std::filesystem::path> filesNamed(const std::filesystem::path& folder,
                                                       const std::string& part) {
    std::vector<std::filesystem::path> found;
    // The iterator throws when folder does not exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.path().filename().string().find(part) != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  mutable voxtrel::testing::LocalHubFixture fixture;
  std::optional<std::string> token;
  // Every retry delay the hub asked for, in order.
  std::vector<double> waits;
  std::vector<std::filesystem::path> loaded;

 private:
  std::mutex mutex_;
  // Created by modelHub() on first use.
  std::unique_ptr<ModelHub> hub_;
};

}  // namespace voxtrel::testing
