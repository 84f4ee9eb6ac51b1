/*
 * Drives ModelHub end to end against a local test hub that serves fake repositories and records
 * every request. Each test checks three things: the files left in the cache folder, the recorded
 * requests, and log text captured from stderr. Changes to log wording, progress values or request
 * counts therefore show up here. The tests cover loading, stale-cache replacement, offline mode,
 * one-time recovery, locking across hubs, token handling on redirects, subdirectory and
 * whole-repository downloads, and clearing.
 */
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;
using mervane::testing::readBytes;

// The revision the diarizer cache must be pinned to: it appears in the tree listing request and
// must end up in the revision marker.
constexpr const char* kPinned = "df2625ac79a7ac6b65ad868fee6d80f320da4232";

// Creates parent folders first and replaces any existing content.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

class ModelHubTest : public HubTest {};

// Checks that both models are loaded in request order with the requested compute units, and that
// the weights match the hub's bytes. An unrelated model is not fetched, the marker names the
// pinned revision, and no .partial file remains.
TEST_F(ModelHubTest, DownloadsMissingModelsAndLoadsThemInOrder) {
  std::vector<DownloadProgress> reports;
  auto request = diarizerRequest();
  request.computeUnits = ComputeUnits::cpuOnly;
  request.progressHandler = [&](const DownloadProgress& p) { reports.push_back(p); };

  const auto models = load(request);

  ASSERT_EQ(2u, models.size());
  EXPECT_EQ(diarizerFolder() / kSegmentation, models.at(kSegmentation).path);
  EXPECT_EQ(ComputeUnits::cpuOnly, models.at(kEmbedding).units);
  EXPECT_EQ(
      (std::vector<fs::path>{diarizerFolder() / kSegmentation, diarizerFolder() / kEmbedding}),
      loaded);
  EXPECT_EQ(hubBytes(kDiarizerRepo, "wespeaker_v2.mlmodelc/weights/weight.bin"),
            readBytes(diarizerFolder() / kEmbedding / "weights/weight.bin"));
  EXPECT_TRUE(fs::exists(diarizerFolder() / "config.json"));
  EXPECT_FALSE(fs::exists(diarizerFolder() / "Unused.mlmodelc"));
  EXPECT_EQ(kPinned, readRevisionMarker(diarizerFolder()));
  EXPECT_FALSE(requestsFor("/tree/" + std::string(kPinned)).empty());
  EXPECT_TRUE(filesNamed(diarizerFolder(), ".partial").empty());

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(DownloadPhase::listing(), reports.front().phase);
  // Progress must never go backwards across the download and compile phases.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << i;
  }
  const auto compiling = std::find_if(reports.begin(), reports.end(), [](const auto& p) {
    return p.phase.kind == DownloadPhase::Kind::compiling;
  });
  ASSERT_NE(reports.end(), compiling);
  EXPECT_EQ(0.5, compiling->fractionCompleted);
  EXPECT_EQ(DownloadPhase::compiling(kSegmentation), compiling->phase);
  // The first compile report at 0.5 follows directly after the final download report for all 5
  // files. The second, at 0.75, is 0.5 + 0.5 × 1/2.
  EXPECT_EQ(DownloadPhase::downloading(5, 5), (compiling - 1)->phase);
  EXPECT_EQ((DownloadProgress{0.75, DownloadPhase::compiling(kEmbedding)}), *(compiling + 1));
  EXPECT_EQ((DownloadProgress{1.0, DownloadPhase::compiling("")}), reports.back());
}

TEST_F(ModelHubTest, CacheOfAnotherPinnedRevisionIsReplaced) {
  // A marker naming a different revision makes the folder stale even though both model folders
  // exist, so the load empties it and fetches fresh weights.
  writeText(diarizerFolder() / kRevisionMarkerName, "0000000000000000000000000000000000000000");
  writeText(diarizerFolder() / "stale.txt", "left from before");
  for (const char* name : {kSegmentation, kEmbedding}) {
    writeText(diarizerFolder() / name / "coremldata.bin", "old");
    writeText(diarizerFolder() / name / "weights/weight.bin", "old weights");
  }

  load(diarizerRequest());

  EXPECT_FALSE(fs::exists(diarizerFolder() / "stale.txt"));
  EXPECT_EQ(kPinned, readRevisionMarker(diarizerFolder()));
  EXPECT_EQ(hubBytes(kDiarizerRepo, "pyannote_segmentation.mlmodelc/weights/weight.bin"),
            readBytes(diarizerFolder() / kSegmentation / "weights/weight.bin"));
}

TEST_F(ModelHubTest, MainFolderWithoutMarkerIsCurrent) {
  const std::string bundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
  const fs::path folder = modelsRoot() / "sortformer" / bundle;
  // With no marker and the model's description in place, the cache counts as current and the load
  // makes no hub request at all.
  writeText(folder / "coremldata.bin", modelruntime::compiledDescriptionBytes());
  ModelRequest request;
  request.repo = Repo::sortformer;
  request.modelNames = {bundle};
  request.variant = bundle;
  request.directory = modelsRoot();

  const auto models = load(request);

  EXPECT_EQ(folder, models.at(bundle).path);
  EXPECT_TRUE(fixture.hub().requests().empty());
}

TEST_F(ModelHubTest, PlainFileBlockingAFolderIsReplaced) {
  const std::string bundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
  fixture.addCompiledModel(kSortformerRepo, bundle);
  // Several files below the blocked folder, so that concurrent transfers all need it.
  for (const auto* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    fixture.addFile(kSortformerRepo, bundle + "/weights/" + name, name);
  }
  // A plain file sits where the bundle's "v3" folder must go, and the load still has to succeed.
  writeText(modelsRoot() / "sortformer/v3", "not a folder");
  ModelRequest request;
  request.repo = Repo::sortformer;
  request.modelNames = {bundle};
  request.variant = bundle;
  request.directory = modelsRoot();

  EXPECT_EQ(1u, load(request).size());
  EXPECT_FALSE(isIncomplete(modelsRoot() / "sortformer", bundle));
}

TEST_F(ModelHubTest, OfflineModeLoadsACompleteCacheAndFailsAtOnceOnAMissingFile) {
  load(diarizerRequest());
  const auto before = fixture.hub().requests().size();
  modelHub().setOfflineMode(true);

  EXPECT_EQ(2u, load(diarizerRequest()).size());

  auto offline = diarizerRequest();
  // This variant needs names that were never cached, so modelMissing is thrown before any request.
  // The message lists every needed name.
  offline.variant = "offline";
  try {
    load(offline);
    FAIL() << "expected modelMissing";
  } catch (const DownloadError& error) {
    EXPECT_EQ(DownloadErrorCase::modelMissing, error.code());
    EXPECT_EQ(
        "VoxtrelAudio offline mode: required models missing for speaker-diarization: "
        "Embedding.mlmodelc, FBank.mlmodelc, PldaRho.mlmodelc, Segmentation.mlmodelc, "
        "plda-parameters.json",
        std::string(error.what()));
  }
  EXPECT_THROW(modelHub().download(Repo::diarizer, modelsRoot(), std::nullopt, {}, {}, {}),
               DownloadError);
  // An unchanged request count proves offline mode sent nothing, not even for the explicit
  // download.
  EXPECT_EQ(before, fixture.hub().requests().size());
}

TEST_F(ModelHubTest, RecoveryDeletesTheCacheAndFetchesItAgainOnce) {
  int calls = 0;
  // Only the first loader call throws, which triggers the delete and refetch. The weight file is
  // then requested twice, once per fetch.
  const ModelLoader<FakeModel> flaky = [&](const fs::path& path, ComputeUnits units) {
    if (++calls == 1) {
      throw std::runtime_error("model program does not parse");
    }
    return FakeModel{path, units};
  };
  ::testing::internal::CaptureStderr();
  const auto models = modelHub().loadModelsWithRecovery(diarizerRequest(), flaky);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(2u, models.size());
  EXPECT_NE(std::string::npos, log.find("First load failed: model program does not parse"));
  EXPECT_EQ(2u, requestsFor("wespeaker_v2.mlmodelc/weights/weight.bin").size());
}

TEST_F(ModelHubTest, AFolderIsFetchedAgainAtMostOncePerHub) {
  const ModelLoader<FakeModel> broken = [](const fs::path&, ComputeUnits) -> FakeModel {
    throw std::runtime_error("model program does not parse");
  };
  ::testing::internal::CaptureStderr();
  // The second call finds the folder's refetch already spent and rethrows, so the weights are
  // still fetched only twice.
  EXPECT_THROW(modelHub().loadModelsWithRecovery(diarizerRequest(), broken), std::runtime_error);
  EXPECT_THROW(modelHub().loadModelsWithRecovery(diarizerRequest(), broken), std::runtime_error);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(2u, requestsFor("wespeaker_v2.mlmodelc/weights/weight.bin").size());
  EXPECT_NE(std::string::npos, log.find("Load failed again after the cache was fetched anew"));
}

// Hubs of their own stand for processes sharing one cache: the lock is a flock on a file each
// opens, which excludes descriptions of one process as it excludes other processes.
TEST_F(ModelHubTest, LoadersSharingTheCacheFetchEachFileOnce) {
  // The per-file delay widens the window in which the four hubs overlap. A single request per
  // weight file shows the exclusive lock made later loaders find the cache complete rather than
  // fetch again.
  fixture.hub().setFileDelay(0.2);
  constexpr int kLoaders = 4;
  std::vector<std::unique_ptr<ModelHub>> hubs;
  for (int i = 0; i < kLoaders; ++i) {
    hubs.push_back(makeHub());
  }
  std::atomic<int> loadedCount = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  {
    // jthreads join at the end of this block, so the counters and the captured log are read only
    // after every loader is done.
    std::vector<std::jthread> threads;
    for (auto& hub : hubs) {
      threads.emplace_back([&, hub = hub.get()] {
        try {
          const auto models = hub->loadModelsWithRecovery<FakeModel>(
              diarizerRequest(), [](const fs::path& path, ComputeUnits units) {
                return FakeModel{path, units};
              });
          loadedCount += static_cast<int>(models.size());
        } catch (const std::exception& error) {
          std::scoped_lock lock(mutex);
          failures.emplace_back(error.what());
        }
      });
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The streamed text is only built when the check fails, so front() is reached only when at least
  // one failure exists.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(2 * kLoaders, loadedCount.load());
  EXPECT_EQ(1u, requestsFor("wespeaker_v2.mlmodelc/weights/weight.bin").size());
  EXPECT_EQ(1u, requestsFor("pyannote_segmentation.mlmodelc/weights/weight.bin").size());
  EXPECT_TRUE(filesNamed(diarizerFolder(), ".partial").empty());
  EXPECT_EQ(std::string::npos, log.find("First load failed")) << log;
}

TEST_F(ModelHubTest, TransientAndOfflineFailuresKeepTheCache) {
  load(diarizerRequest());
  const auto before = fixture.hub().requests().size();
  const ModelLoader<FakeModel> timedOut = [](const fs::path&, ComputeUnits) -> FakeModel {
    throw NetworkError(NetworkErrorKind::timedOut, "Timeout was reached");
  };
  const ModelLoader<FakeModel> broken = [](const fs::path&, ComputeUnits) -> FakeModel {
    throw std::runtime_error("broken");
  };
  ::testing::internal::CaptureStderr();
  // A network timeout counts as transient and keeps the cache. Then offline mode blocks the
  // refetch for an ordinary failure. Both leave the weights in place and send no request.
  EXPECT_THROW(modelHub().loadModelsWithRecovery(diarizerRequest(), timedOut), NetworkError);
  modelHub().setOfflineMode(true);
  EXPECT_THROW(modelHub().loadModelsWithRecovery(diarizerRequest(), broken), std::runtime_error);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(fs::exists(diarizerFolder() / kEmbedding / "weights/weight.bin"));
  EXPECT_EQ(before, fixture.hub().requests().size());
  EXPECT_NE(std::string::npos,
            log.find("Load failed with transient network error; preserving model cache for "
                     "resume. Timeout was reached"));
  EXPECT_NE(std::string::npos,
            log.find("Offline mode: load failed and re-download blocked. broken"));
}

TEST_F(ModelHubTest, SizeDiagnosisTellsTruncatedFromIntactCaches) {
  const fs::path weights = diarizerFolder() / kEmbedding / "weights/weight.bin";
  struct Row {
    bool truncate;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {true,
       "1 file(s) are smaller than their published size on the hub — the cache is truncated; "
       "delete the model's cache folder and download it again: "
       "wespeaker_v2.mlmodelc/weights/weight.bin"},
      {false, "Load still failing but all 5 files match their published sizes on the hub"},
  };
  for (const auto& row : rows) {
    // The loader cuts the weights to 10 bytes before each throw, including after the refetch, so
    // the diagnosis sees a short file. The intact row leaves all 5 listed files at full size.
    const ModelLoader<FakeModel> failing = [&](const fs::path&, ComputeUnits) -> FakeModel {
      if (row.truncate) {
        fs::resize_file(weights, 10);
      }
      throw std::runtime_error("cannot run here");
    };
    ::testing::internal::CaptureStderr();
    // A new hub per row gives each row its own unspent refetch.
    EXPECT_THROW(makeHub()->loadModelsWithRecovery(diarizerRequest(), failing), std::runtime_error);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find(row.expected)) << log;
  }
}

TEST_F(ModelHubTest, TokenGoesToTheHubButNotToARedirectedHost) {
  voxtrel::testing::LocalHubFixture mirror;
  mirror.addCompiledModel(kDiarizerRepo, kSegmentation, 4096);
  mirror.addCompiledModel(kDiarizerRepo, kEmbedding, 6000);
  mirror.addFile(kDiarizerRepo, "config.json", "{}");
  // The test hub redirects downloads to the mirror. The token must reach the hub's own requests
  // only, and must never appear in the log.
  fixture.hub().setRedirectTo("http://localhost:" + std::to_string(mirror.hub().port()));
  token = "hf_secret_value";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(2u, load(diarizerRequest()).size());
  const std::string log = ::testing::internal::GetCapturedStderr();

  const auto own = fixture.hub().requests();
  const auto redirected = mirror.hub().requests();
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(redirected.empty());
  EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](const auto& r) { return r.authorized; }));
  EXPECT_TRUE(std::none_of(redirected.begin(), redirected.end(),
                           [](const auto& r) { return r.authorized; }));
  EXPECT_EQ(std::string::npos, log.find("hf_secret_value"));
}

TEST_F(ModelHubTest, SubdirectoryDownloadKeepsRepositoryPathsAndSkipsWhatItHas) {
  const std::string model = "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc";
  fixture.addCompiledModel(kLseendRepo, model);
  fixture.addCompiledModel(kLseendRepo, "optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc");
  fixture.addFile(kLseendRepo, "config.json", "{}");
  const fs::path folder = modelsRoot() / "ls-eend/ami";

  // Fetches only the files below the model path, two requests here, keeping their repository paths
  // under the folder.
  modelHub().download(Repo::lseendAmi, model, folder, {}, {}, {});
  EXPECT_FALSE(isIncomplete(folder, model));
  EXPECT_FALSE(fs::exists(folder / "optimized/ami/200ms"));
  const auto fetched = requestsFor("/resolve/").size();
  EXPECT_EQ(2u, fetched);

  // A repeat download finds both files present and sends no request.
  modelHub().download(Repo::lseendAmi, model, folder, {}, {}, {});
  EXPECT_EQ(fetched, requestsFor("/resolve/").size());

  // An empty subdirectory covers the whole repository. The skip callback passes over everything
  // except config.json, which adds exactly one request.
  modelHub().download(Repo::lseendAmi, "", folder, {}, {},
                      [](const RemoteFile& file) { return file.path != "config.json"; });
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  EXPECT_EQ(fetched + 1, requestsFor("/resolve/").size());
}

TEST_F(ModelHubTest, WholeRepositoryDownloadStripsTheSubPathAndFindsNamesAtTheRoot) {
  fixture.addCompiledModel(kLseendRepo, "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc");
  fixture.addCompiledModel(kLseendRepo, "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc");
  fixture.addFile(kLseendRepo, "shared.json", "{\"shared\":true}");
  const std::string model = "100ms/ls_eend_ami_100ms.mlmodelc";

  // The repository's sub path is stripped, so the variant lands at folder/100ms. shared.json is
  // found at the repository root, and the other region's model is not fetched.
  modelHub().download(Repo::lseendAmi, modelsRoot(), model, {"shared.json"}, {}, {});

  const fs::path folder = modelsRoot() / "ls-eend/ami";
  EXPECT_FALSE(isIncomplete(folder, model));
  EXPECT_EQ("{\"shared\":true}", readBytes(folder / "shared.json"));
  EXPECT_FALSE(fs::exists(folder / "100ms/ls_eend_ch_100ms.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "optimized"));
}

TEST_F(ModelHubTest, ClearingRemovesTheRepositoryAndBothCacheRoots) {
  load(diarizerRequest());
  // clearCache removes only the repository folder and keeps the models root.
  modelHub().clearCache(Repo::diarizer, modelsRoot());
  EXPECT_FALSE(fs::exists(diarizerFolder()));
  EXPECT_TRUE(fs::exists(modelsRoot()));

  const auto env = environment(fixture.hub());
  writeText(env.defaultModelsDirectory() / "sortformer/x.bin", "x");
  writeText(env.secondaryCacheDirectory() / "y.bin", "y");
  // clearAllCaches removes both cache roots but leaves the home folder they live in.
  modelHub().clearAllCaches();
  EXPECT_FALSE(fs::exists(env.defaultModelsDirectory()));
  EXPECT_FALSE(fs::exists(env.secondaryCacheDirectory()));
  EXPECT_TRUE(fs::exists(env.home));
}

}  // namespace
}  // namespace voxtrel::testing
