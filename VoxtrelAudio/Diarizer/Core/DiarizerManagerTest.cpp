// The voiceprint path end to end against the local hub serving the test networks: download and
// load into the cache, the embedding of a clip, and the failures before and after loading.

#include "VoxtrelAudio/Diarizer/Core/DiarizerManager.h"

#include <gtest/gtest.h>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/Core/DiarizerError.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;

// Points a download environment at the local hub fixture, with home and data folders inside its
// scratch folder, and builds a ModelHub over a registry made from that environment, so downloads
// come from the fixture.
class DiarizerManagerTest : public ::testing::Test {
 protected:
  DiarizerManagerTest() {
    environment.registryURL = fixture.hub().baseURL();
    environment.home = fixture.scratch() / "home";
    environment.dataHome = fixture.scratch() / "data";
    hub = std::make_unique<ModelHub>(
        ModelHubSettings{ModelRegistry::make(std::nullopt, environment), environment,
                         RetryPolicy{2, 0.0}, [](double) {}});
  }

  // The folder the fixture serves for the diarizer repository; tests write networks there directly
  // to serve altered sets.
  fs::path repository() const { return fixture.repositoryFolder(remotePath(Repo::diarizer)); }

  // A request whose model configuration asks for CPU-only compute units; the first test checks
  // that the loaded embedding network carries it.
  static DiarizerModelsRequest cpuOnly() {
    DiarizerModelsRequest request;
    request.configuration = modelConfiguration(ComputeUnits::cpuOnly);
    return request;
  }

  voxtrel::testing::LocalHubFixture fixture;
  DownloadEnvironment environment;
  std::unique_ptr<ModelHub> hub;
};

TEST_F(DiarizerManagerTest, DownloadsIntoTheCacheAndEmbedsAClip) {
  serveVoiceprintNetworks(fixture);
  const auto models = DiarizerModels::download(*hub, cpuOnly());

  // With no directory in the request, networks land under the data home's
  // VoxtrelAudio/Models/speaker-diarization folder.
  EXPECT_TRUE(fs::exists(environment.dataHome / "VoxtrelAudio/Models/speaker-diarization" /
                         "wespeaker_v2.mlmodelc/model.mil"));
  EXPECT_EQ(ComputeUnits::cpuOnly, models.embeddingModel->configuration().computeUnits);
  EXPECT_GE(models.compilationDuration, 0.0);

  DiarizerManager manager;
  manager.initialize(models);
  // 256 values cycling through (k % 7) / 8 - 0.25, from -0.25 up to 0.5; the test network hands
  // this pattern back as the embedding.
  std::vector<float> pattern(256);
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    pattern[k] = static_cast<float>(k % 7) / 8.0f - 0.25f;
  }
  const auto clip = periodicVoice(pattern, 3.2);  // 51200 samples, whole periods

  const auto embedding = manager.extractSpeakerEmbedding(clip);

  // The embedding must have 256 entries and match the pattern value by value within 1e-5.
  ASSERT_EQ(256u, embedding.size());
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    EXPECT_NEAR(pattern[k], embedding[k], 1e-5f) << k;
  }
}

TEST_F(DiarizerManagerTest, AGivenRepositoryFolderIsFilledAndTheDefaultUnitsFollowCI) {
  serveVoiceprintNetworks(fixture);
  DiarizerModelsRequest request;
  // An explicit directory replaces the cache location; with ciVariableSet the loaded networks run
  // on CPU and Neural Engine, while defaultConfiguration(false) asks for all units with
  // low-precision GPU accumulation.
  request.directory = fixture.scratch() / "elsewhere" / "speaker-diarization";
  request.ciVariableSet = true;

  const auto models = DiarizerModels::download(*hub, request);

  EXPECT_TRUE(fs::exists(*request.directory / "pyannote_segmentation.mlmodelc/model.mil"));
  EXPECT_EQ(ComputeUnits::cpuAndNeuralEngine,
            models.segmentationModel->configuration().computeUnits);
  EXPECT_EQ(ComputeUnits::all, DiarizerModels::defaultConfiguration(false).computeUnits);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration(false).allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ((std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}),
            DiarizerModels::requiredModelNames());
}

TEST_F(DiarizerManagerTest, ARepositoryWithoutTheNetworksFailsTheDownload) {
  // Only the embedding network is placed, so the download stops at the missing segmentation
  // network and names it by path.
  writeEmbeddingNetwork(repository() / "wespeaker_v2.mlmodelc");
  try {
    DiarizerModels::download(*hub, cpuOnly());
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ("modelNotFound(\"speaker-diarization/pyannote_segmentation.mlmodelc\")",
              mervane::errorText(error));
  }
}

TEST_F(DiarizerManagerTest, EmbeddingBeforeInitializeIsRefused) {
  DiarizerManager manager;
  try {
    // 48000 samples is three seconds at 16 kHz; the initialize check comes first, so the content
    // does not matter.
    manager.extractSpeakerEmbedding(std::vector<float>(48000, 0.1f));
    FAIL() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(DiarizerErrorCase::notInitialized, error.code());
    EXPECT_STREQ("Diarization system not initialized. Call initialize() first.", error.what());
  }
}

TEST_F(DiarizerManagerTest, ASegmentationNetworkWithoutSegmentsOutputGivesNoFrameCount) {
  writeEmbeddingNetwork(repository() / "wespeaker_v2.mlmodelc");
  modelruntime::ModelFolderWriter w;
  // A segmentation network whose only output is log_probs, so no "segments" output gives a frame
  // count; download and initialize still succeed and the failure appears at the first embedding.
  w.input("audio", "fp32", {1, 1, 160000});
  w.op("sigmoid", {{"log_probs", "fp32", {1, 1, 160000}}}, {{"x", "audio"}});
  w.output("log_probs");
  const auto folder = repository() / "pyannote_segmentation.mlmodelc";
  w.writeCompiled(folder.string());

  DiarizerManager manager;
  manager.initialize(DiarizerModels::download(*hub, cpuOnly()));
  try {
    manager.extractSpeakerEmbedding(std::vector<float>(48000, 0.1f));
    FAIL() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(DiarizerErrorCase::processingFailed, error.code());
    EXPECT_STREQ(
        "Processing failed: Cannot determine segmentation frame count from model output shape",
        error.what());
  }
}

TEST(DiarizerErrorTest, DescriptionsAreFixed) {
  EXPECT_STREQ("Failed to download required models.",
               DiarizerError(DiarizerErrorCase::modelDownloadFailed).what());
  EXPECT_STREQ("Failed to extract speaker embedding from audio.",
               DiarizerError(DiarizerErrorCase::embeddingExtractionFailed).what());
  // caseText shows the case name with its value quoted in brackets.
  EXPECT_EQ("processingFailed(\"x\")",
            DiarizerError(DiarizerErrorCase::processingFailed, {"x"}).caseText());
}

TEST(DiarizerConfigTest, DefaultsAreTheManagersSettings) {
  const auto config = DiarizerConfig::defaultConfig();
  EXPECT_FLOAT_EQ(0.7f, config.clusteringThreshold);
  EXPECT_EQ(-1, config.numClusters);
  EXPECT_FLOAT_EQ(10.0f, config.minActiveFramesCount);
  EXPECT_FLOAT_EQ(10.0f, config.chunkDuration);
  // A default-constructed manager keeps exactly the default settings.
  EXPECT_EQ(config, DiarizerManager().config());
}

}  // namespace
}  // namespace voxtrel::testing
