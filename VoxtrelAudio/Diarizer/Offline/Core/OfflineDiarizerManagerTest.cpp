/*
 * Tests the offline diarizer against a local model hub that serves small test networks, so that
 * fetching, loading, preparation, clustering, export and file decoding all run end to end. The
 * suite loads the models once into shared static state, and most tests build fresh managers around
 * that one loaded value. Test audio is made of constant stretches whose level picks the local
 * speaker, so the expected speakers and boundaries follow from the input. A few tests use their
 * own hub server, because they change what the repository serves.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace voxtrel {
namespace {

constexpr const char* kDiarizerRepo = "VoxtrelInference/speaker-diarization-coreml";
constexpr int kRate = 16000;

// `seconds` of audio whose amplitude is `levels[i]` × 0.1 during the i-th stretch of
// `stretchSeconds`: level 1 is local speaker 0 of the test networks, level 2 local speaker 1.
std::vector<float> recording(const std::vector<int>& levels, int stretchSeconds) {
  // Each level fills stretchSeconds × 16000 samples, so recording({1, 2, 1}, 20) holds 960000
  // samples, which is 60 s.
  std::vector<float> samples;
  for (const int level : levels) {
    samples.insert(samples.end(), static_cast<std::size_t>(stretchSeconds * kRate),
                   static_cast<float>(level) * testing::kAmplitudeStep);
  }
  return samples;
}

// Turns any std::exception into its message, so that tests can compare error texts as strings;
// other thrown types still propagate.
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A model hub that fetches from `server` into its scratch folder, without waiting between retries.
ModelHubSettings hubSettings(voxtrel::testing::LocalHubFixture& server) {
  DownloadEnvironment environment;
  // Points the registry at the local server and puts the home and data folders under its scratch
  // folder, so the cache never touches the real user folders.
  environment.registryURL = server.hub().baseURL();
  environment.home = server.scratch() / "home";
  environment.dataHome = environment.home / ".local/share";
  return {ModelRegistry::make(std::nullopt, environment), environment, {}, [](double) {}};
}

// One local hub serving the test repository and the models loaded from it, shared by the suite.
class OfflineDiarizerManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These are heap objects held in statics, so that one server and one loaded model set outlive
    // every test of the suite.
    fixture = new voxtrel::testing::LocalHubFixture();
    testing::writeOfflineTestRepository(fixture->repositoryFolder(kDiarizerRepo));
    hub = std::make_shared<ModelHub>(hubSettings(*fixture));
    // Loads with cpuOnly into scratch/models; the first test checks that this choice reaches the
    // segmentation network.
    models = new OfflineDiarizerModels(
        OfflineDiarizerModels::load(*hub, modelsRoot(), ComputeUnits::cpuOnly));
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse order of creation: the models and the hub go before the fixture
    // that owns the server and its scratch folder.
    delete models;
    hub.reset();
    delete fixture;
  }

  static std::filesystem::path modelsRoot() { return fixture->scratch() / "models"; }

  static OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
    // Each call gives a fresh manager that shares the suite's hub, and initialize hands it the
    // already loaded models, so no test fetches them again through this helper.
    OfflineDiarizerManager made(std::move(config), hub);
    made.initialize(*models);
    return made;
  }

  static inline voxtrel::testing::LocalHubFixture* fixture = nullptr;
  static inline std::shared_ptr<ModelHub> hub;
  static inline OfflineDiarizerModels* models = nullptr;
};

TEST_F(OfflineDiarizerManagerTest, LoadsTheNetworksAndPldaParametersFromTheHub) {
  ASSERT_TRUE(models->segmentationModel && models->fbankModel && models->embeddingModel &&
              models->pldaRhoModel);
  // The filterbank would be cpuOnly whatever was asked; the segmentation check is what shows the
  // requested units were used.
  EXPECT_EQ(ComputeUnits::cpuOnly, models->segmentationModel->configuration().computeUnits);
  EXPECT_EQ(ComputeUnits::cpuOnly, models->fbankModel->configuration().computeUnits);
  EXPECT_EQ(testing::testPldaPsi(), models->pldaPsi);  // every value is exact in single precision
  EXPECT_GT(models->compilationDuration, 0.0);
  // The parameter file sits in the speaker-diarization subfolder, one of the folders that the
  // loader searches under the root.
  EXPECT_TRUE(std::filesystem::exists(modelsRoot() / "speaker-diarization/plda-parameters.json"));
}

TEST_F(OfflineDiarizerManagerTest, ModelsLoadOnceUnlessAReloadIsForced) {
  // A root of its own starts with an empty cache, so the first prepareModels really fetches.
  const auto root = fixture->scratch() / "reloaded";
  const auto segmentationFetches = [] {
    int count = 0;
    // Only download requests for the segmentation weights are counted. The count is compared with
    // its value before the test, because the shared server also saw earlier fetches.
    for (const auto& request : fixture->hub().requests()) {
      count += request.target.find("/resolve/") != std::string::npos &&
                       request.target.find("Segmentation.mlmodelc/model.mil") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  };
  const int before = segmentationFetches();
  OfflineDiarizerManager fresh(OfflineDiarizerConfig{}, hub);
  fresh.prepareModels(root, ComputeUnits::cpuOnly);
  // The second call finds the models already loaded and fetches nothing.
  fresh.prepareModels(root, ComputeUnits::cpuOnly);
  EXPECT_EQ(before + 1, segmentationFetches());
  // forceRedownload removes the cached repository, so the weights are fetched once more.
  fresh.prepareModels(root, ComputeUnits::cpuOnly, true);
  EXPECT_EQ(before + 2, segmentationFetches());
  EXPECT_EQ(1u, fresh.process(recording({1}, 12)).speakerDatabase->size());
}

TEST(OfflineDiarizerModelsTest, AnUnreadableParameterFileFailsAfterTheOneFallback) {
  voxtrel::testing::LocalHubFixture server;
  const auto repository = server.repositoryFolder(kDiarizerRepo);
  testing::writeOfflineTestRepository(repository);
  // Replaces the parameter file with JSON that has no psi tensor. This uses its own server so the
  // shared suite repository stays intact.
  server.addFile(kDiarizerRepo, "plda-parameters.json", "{\"tensors\": 1}");
  auto hub = std::make_shared<ModelHub>(hubSettings(server));
  OfflineDiarizerManager manager(OfflineDiarizerConfig{}, hub);
  const auto root = server.scratch() / "models";
  ::testing::internal::CaptureStderr();
  // The manager retries once after removing the cache, but the server still serves the same bad
  // file. The retry therefore fails as well, and its error is the one thrown.
  EXPECT_EQ("Processing failed: Failed to decode PLDA psi parameters",
            errorText([&] { manager.prepareModels(root, ComputeUnits::cpuOnly); }));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            logged.find("[WARN] [VoxtrelAudio.OfflineDiarizer] Initial offline "
                        "diarizer model load failed: Processing failed: Failed"));
  EXPECT_NE(std::string::npos,
            logged.find("[ERROR] [VoxtrelAudio.OfflineDiarizer] Fallback "
                        "offline diarizer model load failed: Processing failed"));
}

TEST(OfflinePldaParametersTest, PsiIsDecodedOrRefused) {
  struct Case {
    std::string text;
    std::string result;  // the values, or the error
  };
  // 1.0f and -2.0f little-endian: 00 00 80 3f, 00 00 00 c0.
  const std::vector<Case> cases = {
      {R"({"tensors":{"psi":{"data_base64":"AACAPwAAAMA="}}})", "1 -2"},
      {R"({"tensors":{"psi":{"data_base64":"AACA\nPwAA AMA"}}})", "1 -2"},
      {R"({"tensors":{"psi":{"data_base64":"AAA="}}})",
       "Processing failed: PLDA psi tensor is empty"},
      {R"({"tensors":{}})", "Processing failed: Failed to decode PLDA psi parameters"},
      {"not json", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"({"tensors":{"psi":{"data_base64":"A"}}})",
       "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string result;
    try {
      for (const double value : parsePldaPsi(c.text)) {
        // shortestText prints whole values without a fraction, which is why the expected text
        // reads "1 -2".
        result += (result.empty() ? "" : " ") + shortestText(value);
      }
    } catch (const OfflineDiarizationError& error) {
      result = error.what();
    }
    EXPECT_EQ(c.result, result);
  }
}

TEST_F(OfflineDiarizerManagerTest, ClusteringNeedsModelsAndEmbeddings) {
  OfflineDiarizerManager bare(OfflineDiarizerConfig{}, hub);
  // A manager that was never initialized or prepared has no models, so clustering even an empty
  // prepared value fails before anything else.
  EXPECT_EQ("Model not loaded: offline-diarizer", errorText([&] { bare.cluster({}); }));

  // Silence: every window is won by the empty class, so no speaker mask exists.
  auto ready = manager();
  const auto prepared = ready.prepare(std::vector<float>(12 * kRate, 0.0f));
  EXPECT_EQ(0, prepared.embeddingCount());
  // 12 s with the 2 s hop gives 6 windows; they are all segmented even though none yields an
  // embedding.
  EXPECT_EQ(6, prepared.segmentationChunkCount());
  EXPECT_EQ("No speech detected in audio", errorText([&] { ready.cluster(prepared); }));
}

TEST_F(OfflineDiarizerManagerTest, ProgressCountsEveryWindowOfTheRecording) {
  // 60 s with a 2 s hop: 30 windows.
  std::vector<std::pair<int, int>> progress;
  const auto prepared = manager().prepare(
      recording({1}, 60), [&](int done, int expected) { progress.emplace_back(done, expected); });
  ASSERT_EQ(30u, progress.size());
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(std::make_pair(k + 1, 30), progress[static_cast<std::size_t>(k)]);
  }
  EXPECT_EQ(30, prepared.segmentationChunkCount());
}

TEST_F(OfflineDiarizerManagerTest, TwoSpeakersBecomeTwoLabelledSpeakers) {
  const auto result = manager().process(recording({1, 2, 1}, 20));
  ASSERT_EQ(3u, result.segments.size());
  const std::vector<std::tuple<std::string, float, float>> expected = {
      {"S1", 0.0f, 20.0f}, {"S2", 20.0f, 40.0f}, {"S1", 40.0f, 60.0f}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [speaker, start, end] = expected[i];
    EXPECT_EQ(speaker, result.segments[i].speakerId);
    EXPECT_NEAR(start, result.segments[i].startTimeSeconds, 0.05);
    EXPECT_NEAR(end, result.segments[i].endTimeSeconds, 0.05);
  }
  ASSERT_TRUE(result.speakerDatabase && result.timings);
  EXPECT_EQ(2u, result.speakerDatabase->size());
  // The test embedding of a speaker at level c peaks on axis c.
  EXPECT_GT(result.speakerDatabase->at("S1")[1], 0.9f);
  EXPECT_GT(result.speakerDatabase->at("S2")[2], 0.9f);
  // chunkEmbeddings stays empty unless exposeChunkEmbeddings is set in the configuration.
  EXPECT_FALSE(result.chunkEmbeddings);
  const auto& t = *result.timings;
  EXPECT_DOUBLE_EQ(models->compilationDuration, t.modelCompilationSeconds);
  // The inference total is exactly the sum of its three parts, while the grand total is only
  // compared within 1e-9, since it adds the parts in another order.
  EXPECT_DOUBLE_EQ(
      t.speakerClusteringSeconds + t.segmentationSeconds + t.embeddingExtractionSeconds,
      t.totalInferenceSeconds);
  EXPECT_NEAR(t.postProcessingSeconds + t.totalInferenceSeconds + t.modelCompilationSeconds +
                  t.audioLoadingSeconds,
              t.totalProcessingSeconds, 1e-9);
}

TEST_F(OfflineDiarizerManagerTest, ASingleEmbeddingMakesOneSpeaker) {
  // 3 s: the first window holds 177 active frames, the second (from 2 s) too few.
  auto ready = manager();
  // Only the first window has enough active frames to give an embedding, yet the single speaker
  // still covers the whole 3 s.
  const auto prepared = ready.prepare(recording({1}, 3));
  ASSERT_EQ(1, prepared.embeddingCount());
  const auto result = ready.cluster(prepared);
  ASSERT_EQ(1u, result.segments.size());
  EXPECT_EQ("S1", result.segments[0].speakerId);
  EXPECT_NEAR(0.0f, result.segments[0].startTimeSeconds, 0.05);
  EXPECT_NEAR(3.0f, result.segments[0].endTimeSeconds, 0.05);
}

TEST_F(OfflineDiarizerManagerTest, OnePreparedValueClustersDifferentlyUnderOtherThresholds) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.exposeChunkEmbeddings = true;
  const auto prepared = manager(config).prepare(recording({1, 2, 1}, 20));
  // This keeps a copy so that the end of the test can show that clustering left the prepared
  // embeddings unchanged.
  const auto embeddingsBefore = prepared.timedEmbeddings;

  const auto separate = manager(config).cluster(prepared);
  // The same prepared value is reused; only the clustering settings of a new manager differ.
  config.clustering.threshold = 2.0;  // unit vectors are never farther apart: one speaker
  const auto merged = manager(config).cluster(prepared);

  EXPECT_EQ(2u, separate.speakerDatabase->size());
  EXPECT_EQ(1u, merged.speakerDatabase->size());
  ASSERT_TRUE(separate.chunkEmbeddings && merged.chunkEmbeddings);
  ASSERT_EQ(prepared.timedEmbeddings.size(), separate.chunkEmbeddings->size());
  ASSERT_EQ(prepared.timedEmbeddings.size(), merged.chunkEmbeddings->size());
  std::set<std::string> separateLabels;
  for (std::size_t i = 0; i < prepared.timedEmbeddings.size(); ++i) {
    const auto& a = (*separate.chunkEmbeddings)[i];
    const auto& b = (*merged.chunkEmbeddings)[i];
    // Embeddings, PLDA features and times match index for index across both runs; only the speaker
    // labels depend on the threshold.
    EXPECT_EQ(a.embedding256, b.embedding256);
    EXPECT_EQ(a.rho128, b.rho128);
    EXPECT_EQ(a.startTimeSeconds, b.startTimeSeconds);
    EXPECT_EQ("S1", b.speakerId);
    separateLabels.insert(a.speakerId);
  }
  EXPECT_EQ((std::set<std::string>{"S1", "S2"}), separateLabels);
  for (std::size_t i = 0; i < embeddingsBefore.size(); ++i) {
    EXPECT_EQ(embeddingsBefore[i].embedding256, prepared.timedEmbeddings[i].embedding256);
  }
}

TEST_F(OfflineDiarizerManagerTest, ExportWritesEveryEmbeddingOrFailsWithTheFileSystemError) {
  const mervane::testing::ScratchFolder scratch;
  auto config = OfflineDiarizerConfig::defaultConfig();
  const auto prepared = manager().prepare(recording({1, 2}, 20));

  // The parent folder does not exist, so the export fails with the file-system error rather than
  // an OfflineDiarizationError.
  config.embeddingExportPath() = (scratch / "missing" / "embeddings.json").string();
  try {
    manager(config).cluster(prepared);
    FAIL() << "exported into a missing folder";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(std::errc::no_such_file_or_directory, error.code());
  }

  config.embeddingExportPath() = (scratch / "embeddings.json").string();
  // A longer file already exists at the target. The export must truncate it, or leftover bytes
  // would make the JSON parse below fail.
  scratch.write("embeddings.json", "an older export that is longer than nothing");
  manager(config).cluster(prepared);
  const auto exported =
      nlohmann::json::parse(mervane::testing::readBytes(scratch / "embeddings.json"));
  // The export holds one entry per prepared embedding, in the same order, plus the cluster index
  // that was assigned to it.
  ASSERT_EQ(prepared.timedEmbeddings.size(), exported.size());
  std::set<int> clusters;
  for (std::size_t i = 0; i < exported.size(); ++i) {
    const auto& entry = exported[i];
    const auto& e = prepared.timedEmbeddings[i];
    EXPECT_EQ(e.chunkIndex, entry.at("chunkIndex").get<int>());
    EXPECT_EQ(e.speakerIndex, entry.at("speakerIndex").get<int>());
    EXPECT_EQ(e.startFrame, entry.at("startFrame").get<int>());
    EXPECT_EQ(e.endFrame, entry.at("endFrame").get<int>());
    EXPECT_EQ(e.startTime, entry.at("startTime").get<double>());
    EXPECT_EQ(e.embedding256, entry.at("embedding256").get<std::vector<float>>());
    EXPECT_EQ(e.rho128, entry.at("rho128").get<std::vector<double>>());
    clusters.insert(entry.at("cluster").get<int>());
  }
  // With the two speakers of a 20 s + 20 s recording, the clusters are 0 and 1.
  EXPECT_EQ((std::set<int>{0, 1}), clusters);
}

TEST_F(OfflineDiarizerManagerTest, PreparationFailuresAndCancellationEndBothWorkers) {
  auto invalid = OfflineDiarizerConfig::defaultConfig();
  // One above the limit of 32, so prepare refuses the configuration before running either worker.
  invalid.embedding.batchSize = 33;
  EXPECT_EQ("Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits",
            errorText([&] { manager(invalid).prepare(recording({1}, 4)); }));
  // Empty audio fails in prepare itself, not in cluster.
  EXPECT_EQ("No speech detected in audio",
            errorText([&] { manager().prepare(std::vector<float>{}); }));

  std::stop_source stop;
  int windows = 0;
  auto ready = manager();
  EXPECT_THROW(ready.prepare(
                   std::make_shared<ArrayAudioSampleSource>(recording({1}, 100)), 0.0,
                   [&](int, int) {
                     ++windows;
                     // Stop is requested from the first progress callback, so the long 100 s
                     // recording ends early with OfflineCancellationError.
                     stop.request_stop();
                   },
                   stop.get_token()),
               OfflineCancellationError);
  // Segmentation stops at the end of its batch at the latest; the embedding worker may end the
  // stream sooner, and the handler then gets no more windows.
  EXPECT_GE(windows, 1);
  EXPECT_LE(windows, 32);
}

TEST_F(OfflineDiarizerManagerTest, AFileIsDecodedThroughATemporarySourceThatIsRemoved) {
  const mervane::testing::ScratchFolder scratch;
  const auto wav = scratch / "meeting.wav";
  {
    // 16 kHz mono float WAV, 20 s at level 1 then 20 s at level 2.
    const auto samples = recording({1, 2}, 20);
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::ofstream out(wav, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // RIFF size = 36 + data bytes: 4 for "WAVE", 8 + 16 for the fmt chunk and 8 for the data chunk
    // header.
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16);
    // Format 3 is IEEE float; then one channel, the rate, a byte rate of 16000 × 4 and 4-byte
    // frames of 32 bits.
    u16(3);
    u16(1);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(32);
    out << "data";
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  }
  // The temporary raw file goes to $TMPDIR: a folder of the test's own while it runs.
  const mervane::testing::ScratchFolder temporary;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  // TMPDIR is redirected so that any temporary file left behind would show up in this folder.
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const auto result = manager().process(wav);
  // The entries are read before the folder goes out of scope, and TMPDIR is restored before any
  // assertion can end the test.
  const auto leftOver = temporary.entries();
  previous ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  ASSERT_EQ(2u, result.segments.size());
  EXPECT_EQ("S2", result.segments[1].speakerId);
  EXPECT_NEAR(20.0f, result.segments[1].startTimeSeconds, 0.05);
  EXPECT_TRUE(leftOver.empty());
}

}  // namespace
}  // namespace voxtrel
