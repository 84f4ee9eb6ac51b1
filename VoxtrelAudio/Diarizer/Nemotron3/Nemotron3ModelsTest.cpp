/*
 * Checks Nemotron3Models against small test networks written by the test helpers, whose outputs
 * are sigmoids of the packed input rows, so every expected value can be rebuilt from the streaming
 * state and the chunk. The tests cover both graph forms in both output types, the fallback when a
 * network rejects output backings, the error text for broken user folders, and compiling a package
 * found beside a missing model. They also cover the hub cache: first fetch, release marker,
 * replacing a stale cache, fetching one missing asset and fetching a corrupt file again.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ModelRuntime/ModelRuntimeError.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;

// Same text as Nemotron3Files::repositoryName; the fixture serves the repository's files under
// this name.
constexpr const char* kNemotronRepo = "VoxtrelInference/nemotron-3-diarization-coreml";

// Uniform values in [-2, 2) from a fixed seed, so the same seed always gives the same vector;
// different seeds keep the cache, FIFO and chunk values apart.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) {
    x = d(engine);
  }
  return v;
}

// A state with a few valid cache and FIFO frames of recognisable values.
Nemotron3StreamingState sampleState(const Nemotron3Config& config, int cacheFrames,
                                    int fifoFrames) {
  // Only the first frames × 512 values of each buffer are overwritten; the rest keep what the
  // constructor gave them.
  Nemotron3StreamingState state(config);
  const auto cache = randomValues(static_cast<std::size_t>(cacheFrames) * 512, 1);
  const auto fifo = randomValues(static_cast<std::size_t>(fifoFrames) * 512, 2);
  std::copy(cache.begin(), cache.end(), state.spkcache.begin());
  std::copy(fifo.begin(), fifo.end(), state.fifo.begin());
  state.spkcacheLength = cacheFrames;
  state.fifoLength = fifoFrames;
  return state;
}

// Row r of the packed sequence the test networks see.
std::vector<float> packedRow(const Nemotron3Config& config, const Nemotron3StreamingState& state,
                             const std::vector<float>& chunk, int chunkFrames, int r) {
  // Rows 0..c-1 are cache frames, then q FIFO frames, then chunk frames, and later rows stay zero.
  // Each chunk frame is the first 512 of its 8 mel frames' values, so with c = 5 and q = 3, row 9
  // starts at chunk offset 1 × 8 × melFeatures.
  std::vector<float> row(512, 0.0f);
  const int c = state.spkcacheLength, q = state.fifoLength;
  const float* source = nullptr;
  if (r < c) {
    source = &state.spkcache[static_cast<std::size_t>(r) * 512];
  } else if (r < c + q) {
    source = &state.fifo[static_cast<std::size_t>(r - c) * 512];
  } else if (r < c + q + chunkFrames) {
    source = &chunk[static_cast<std::size_t>(r - c - q) * 8 * config.melFeatures];
  }
  if (source) {
    std::copy(source, source + 512, row.begin());
  }
  return row;
}

// Speaker s's 80 ms value is sigmoid(row[s]) and its u-th 10 ms value is sigmoid(row[8 + 8u + s]).
// Row 2, speaker 3, sub-frame 1 thus reads input 19 and output index (2 × 8 + 1) × 8 + 3 = 139.
// Sizes are checked for all packed rows, values only for the first `rows`.
void expectPackedPredictions(const Nemotron3Config& config, const Nemotron3StreamingState& state,
                             const std::vector<float>& chunk, int chunkFrames, int rows,
                             const Nemotron3Models::Output& out) {
  ASSERT_EQ(static_cast<std::size_t>(config.packedFrames()) * 8, out.predictions.size());
  ASSERT_EQ(static_cast<std::size_t>(config.packedFrames()) * 64, out.highResPredictions.size());
  for (int r = 0; r < rows; ++r) {
    const auto row = packedRow(config, state, chunk, chunkFrames, r);
    for (int s = 0; s < 8; ++s) {
      EXPECT_NEAR(nemotron3Sigmoid(row[s]), out.predictions[r * 8 + s], 1e-3) << r << "," << s;
      for (int u = 0; u < 8; ++u) {
        EXPECT_NEAR(nemotron3Sigmoid(row[8 + 8 * u + s]),
                    out.highResPredictions[(r * 8 + u) * 8 + s], 1e-3)
            << r << "," << u << "," << s;
      }
    }
  }
}

// Direct loads use a scratch user folder; hub loads pass modelsRoot() as the cache root, and the
// bundle lands in cacheFolder().
class Nemotron3ModelsTest : public HubTest {
 protected:
  fs::path userFolder() const { return fixture.scratch() / "user"; }
  fs::path cacheFolder() const { return modelsRoot() / "nemotron-3-diarization"; }

  std::shared_ptr<Nemotron3Models> loadFromHub(const Nemotron3Config& config) {
    return Nemotron3Models::loadFromHuggingFace(modelHub(), config, modelsRoot(),
                                                ComputeUnits::cpuOnly);
  }
};

// Returns the what() of any std::exception, so tests compare whole messages; returns "no error"
// when nothing throws.
std::string loadError(const std::function<void()>& load) {
  try {
    load();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(Nemotron3ModelsTest, BothGraphFormsReturnPackedOrderInEitherOutputType) {
  struct Case {
    Nemotron3Config config;
    std::string outputType;
  };
  const Case cases[] = {
      {Nemotron3Config::low(), "fp32"},
      {Nemotron3Config::low(), "fp16"},
      {*Nemotron3Config::preset("fast32-split"), "fp32"},
      {*Nemotron3Config::preset("fast32-split"), "fp16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.modelFileName + " " + c.outputType);
    const fs::path folder = userFolder() / c.outputType;
    writeNemotron3Bundle(c.config, folder, {.outputType = c.outputType});
    auto models = Nemotron3Models::load(c.config, folder, ComputeUnits::cpuOnly);
    EXPECT_EQ(nemotron3TestSilenceEmbedding(), models->silenceEmbedding());

    const auto state = sampleState(c.config, 5, 3);
    // Eleven mel frames short of a full chunk, so the chunk is zero-padded and its last encoder
    // frame is partial; e.g. 101 mel frames give (101 + 7) / 8 = 13 encoder frames, the last with
    // 5 real mel frames.
    const int melFrames = c.config.chunkMelFrames() - 11;
    const auto chunk = randomValues(static_cast<std::size_t>(melFrames) * 128, 3);
    const int encFrames = (melFrames + 7) / 8;
    const auto out = c.config.splitGraph ? models->runSplit(chunk, melFrames, state, c.config)
                                         : models->run(chunk, melFrames, state, c.config);

    EXPECT_EQ(encFrames, out.chunkLength);
    ASSERT_EQ(static_cast<std::size_t>(c.config.chunkEncFrames()) * 512,
              out.chunkEmbeddings.size());
    for (int f = 0; f < encFrames - 1; ++f) {  // the last frame is partly padding
      for (int d = 0; d < 512; d += 37) {
        // The expected embedding of encoder frame f is the first 512 of its 1024 input values (8
        // mel frames × 128); only every 37th dimension is sampled.
        EXPECT_NEAR(chunk[static_cast<std::size_t>(f) * 1024 + d], out.chunkEmbeddings[f * 512 + d],
                    1e-5);
      }
    }
    // packedRow reads 512 floats for each chunk row, which for the partial last frame can run past
    // the unpadded chunk; the zeros match the padding `run` applies.
    std::vector<float> padded(static_cast<std::size_t>(c.config.chunkMelFrames()) * 128, 0.0f);
    std::copy(chunk.begin(), chunk.end(), padded.begin());
    // The 5 cache frames, 3 FIFO frames and the chunk's encoder frames; later rows are padding.
    const int validRows = 5 + 3 + encFrames;
    expectPackedPredictions(c.config, state, padded, c.config.chunkEncFrames(), validRows, out);
    if (c.config.splitGraph) {
      // Rows past the valid ones are masked by output_mask and attn_bias.
      EXPECT_EQ(0.0f, out.predictions[validRows * 8]);
      EXPECT_EQ(0.0f, out.highResPredictions.back());
    }
    // These test networks accept the preallocated outputs, so the backings are still in use after
    // a step.
    EXPECT_TRUE(models->usesOutputBackings());
    EXPECT_GE(out.predictSeconds, 0.0);
  }
}

// A bundle written with rankTwoPredictions rejects the output backings on the first prediction.
// The bundle must log one warning, drop the backings for good, and still return the packed
// predictions.
TEST_F(Nemotron3ModelsTest, ANetworkRejectingBackingsWarnsOnceAndKeepsWorking) {
  const auto config = Nemotron3Config::low();
  writeNemotron3Bundle(config, userFolder(), {.rankTwoPredictions = true});
  auto models = Nemotron3Models::load(config, userFolder(), ComputeUnits::cpuOnly);
  const auto state = sampleState(config, 2, 4);
  const auto chunk = randomValues(static_cast<std::size_t>(config.chunkMelFrames()) * 128, 4);

  ::testing::internal::CaptureStderr();
  const auto first = models->run(chunk, config.chunkMelFrames(), state, config);
  const auto second = models->run(chunk, config.chunkMelFrames(), state, config);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(models->usesOutputBackings());
  const auto warning = log.find("Output backings rejected (");
  ASSERT_NE(std::string::npos, warning) << log;
  EXPECT_NE(std::string::npos, log.find("); retrying without them")) << log;
  // Searching past the first hit shows the second run logged no further warning.
  EXPECT_EQ(std::string::npos, log.find("Output backings rejected", warning + 1)) << log;
  // Checks 2 cache rows, 4 FIFO rows and 13 chunk rows.
  expectPackedPredictions(config, state, chunk, config.chunkEncFrames(), 2 + 4 + 13, first);
  EXPECT_EQ(first.predictions, second.predictions);
}

TEST_F(Nemotron3ModelsTest, RunSplitRefusesAMonolithicBundle) {
  const auto config = Nemotron3Config::low();
  writeNemotron3Bundle(config, userFolder());
  auto models = Nemotron3Models::load(config, userFolder(), ComputeUnits::cpuOnly);
  // An empty chunk is enough, since the expected error names only the configuration.
  EXPECT_EQ("Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration",
            loadError([&] { models->runSplit({}, 0, Nemotron3StreamingState(config), config); }));
}

// Each case starts from an emptied folder, adds one fault, and compares the full message from
// `load`.
TEST_F(Nemotron3ModelsTest, UserFolderErrorsNameTheProblem) {
  const auto low = Nemotron3Config::low();
  const auto split = *Nemotron3Config::preset("c128-split");
  const fs::path folder = userFolder();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Nemotron3Config config;
    std::string message;
  };
  const std::string prefix = "Failed to load Nemotron 3 diarization model: ";
  const Case cases[] = {
      {"no model", [] {}, low,
       prefix + "Neither Nemotron3Diarizer_low.mlmodelc nor its .mlpackage found at " +
           folder.string()},
      {"511 floats", [&] { writeNemotron3Bundle(low, folder, {.silenceEmbeddingCount = 511}); },
       low, prefix + "learnable_sil_emb.bin has 511 floats, expected 512"},
      {"no silence",
       [&] {
         writeNemotron3Bundle(low, folder);
         fs::remove(folder / "learnable_sil_emb.bin");
       },
       low, prefix + "Missing learnable_sil_emb.bin in " + folder.string()},
      {"no projection",
       [&] {
         writeNemotron3Bundle(split, folder);
         fs::remove(folder / "pre_encode_proj_t.bin");
       },
       split,
       prefix + "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
           folder.string()},
      {"short projection",
       [&] {
         writeNemotron3Bundle(split, folder);
         // One float short of 1024 × 512 × 4 = 2097152 bytes; a short file gets the same message
         // as a missing one.
         fs::resize_file(folder / "pre_encode_proj_t.bin", 2097148);
       },
       split,
       prefix + "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
           folder.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.prepare();
    EXPECT_EQ(c.message,
              loadError([&] { Nemotron3Models::load(c.config, folder, ComputeUnits::cpuOnly); }));
  }
}

// Only the assets and an empty .mlpackage folder exist, so `load` tries to compile the package
// instead of reporting a missing model; it fails with compileFailed and names the package.
TEST_F(Nemotron3ModelsTest, APackageBesideTheMissingModelIsCompiled) {
  const auto config = Nemotron3Config::low();
  writeNemotron3Assets(config, userFolder());
  fs::create_directories(userFolder() / "Nemotron3Diarizer_low.mlpackage");
  try {
    Nemotron3Models::load(config, userFolder(), ComputeUnits::cpuOnly);
    FAIL() << "an empty package must not load";
  } catch (const modelruntime::ModelRuntimeError& error) {
    EXPECT_EQ(modelruntime::ModelRuntimeErrorCase::compileFailed, error.code());
    EXPECT_NE(std::string::npos, std::string(error.what()).find("Nemotron3Diarizer_low.mlpackage"))
        << error.what();
  }
}

// The first hub load puts the monolithic model under monolithic/v2 and the assets at the cache
// root, skips files under split/, and writes the release plus a newline as the marker. A second
// load with a current marker sends no request.
TEST_F(Nemotron3ModelsTest, HubLoadFetchesModelAndAssetsThenMarksTheRelease) {
  const auto config = Nemotron3Config::low();
  writeNemotron3HubRepository(config, fixture.repositoryFolder(kNemotronRepo));
  fixture.addFile(kNemotronRepo, "split/unrelated.bin", "not needed");

  auto models = loadFromHub(config);

  EXPECT_EQ(nemotron3TestSilenceEmbedding(), models->silenceEmbedding());
  EXPECT_TRUE(fs::exists(cacheFolder() / "monolithic/v2/Nemotron3Diarizer_low.mlmodelc/model.mil"));
  EXPECT_FALSE(fs::exists(cacheFolder() / "split"));
  EXPECT_EQ("ga-2026-09-23\n",
            mervane::testing::readBytes(cacheFolder() / Nemotron3Files::releaseMarker));

  const auto before = fixture.hub().requests().size();
  loadFromHub(config);
  EXPECT_EQ(before, fixture.hub().requests().size());
}

// A cache marked with another release, or unmarked (the second entry writes no marker), is thrown
// away even though its files look complete. Its 8-float silence embedding would fail if kept, so
// 512 floats show a fresh download.
TEST_F(Nemotron3ModelsTest, StaleOrUnmarkedCacheIsReplaced) {
  const auto config = Nemotron3Config::low();
  writeNemotron3HubRepository(config, fixture.repositoryFolder(kNemotronRepo));
  for (const char* marker : {"ga-2025-01-01", ""}) {
    SCOPED_TRACE(marker);
    fs::remove_all(cacheFolder());
    // A complete-looking cache of another release, with a silence embedding of the wrong size.
    writeNemotron3Bundle(config, cacheFolder() / "monolithic/v2", {.silenceEmbeddingCount = 8});
    fs::rename(cacheFolder() / "monolithic/v2/learnable_sil_emb.bin",
               cacheFolder() / "learnable_sil_emb.bin");
    if (*marker) {
      writeNemotron3ReleaseMarker(cacheFolder(), std::string(marker) + "\n");
    }
    ::testing::internal::CaptureStderr();
    auto models = loadFromHub(config);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(512u, models->silenceEmbedding().size());
    EXPECT_EQ("ga-2026-09-23\n",
              mervane::testing::readBytes(cacheFolder() / Nemotron3Files::releaseMarker));
  }
}

TEST_F(Nemotron3ModelsTest, SplitCacheWithoutProjectionFetchesOnlyTheMissingAsset) {
  const auto config = *Nemotron3Config::preset("fast32-split");
  writeNemotron3HubRepository(config, fixture.repositoryFolder(kNemotronRepo));
  fixture.addFile(kNemotronRepo, "README.bin", "other root file");
  loadFromHub(config);
  fs::remove(cacheFolder() / Nemotron3Files::projection);
  const auto before = fixture.hub().requests().size();

  auto models = loadFromHub(config);

  ASSERT_TRUE(models->preEncodeProjection().has_value());
  EXPECT_EQ(1024u * 512u, models->preEncodeProjection()->size());
  std::vector<std::string> fetched;
  const auto requests = fixture.hub().requests();
  for (auto i = before; i < requests.size(); ++i) {
    if (requests[i].target.find("/resolve/") != std::string::npos) {
      fetched.push_back(requests[i].target);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"/" + std::string(kNemotronRepo) +
                                      "/resolve/main/pre_encode_proj_t.bin"}),
            fetched);
}

// Random bytes of the right size in a cached file, as a failing disk or an interrupted copy
// leaves them: the load fails, and the folder is deleted and fetched once more.
TEST_F(Nemotron3ModelsTest, ACorruptCachedFileIsFetchedAgain) {
  const auto config = Nemotron3Config::low();
  writeNemotron3HubRepository(config, fixture.repositoryFolder(kNemotronRepo));
  const std::string model = "monolithic/v2/Nemotron3Diarizer_low.mlmodelc/";
  for (const std::string& file :
       {model + "weights/weight.bin", model + "model.mil", model + "metadata.json",
        model + "coremldata.bin", std::string(Nemotron3Files::silenceEmbedding)}) {
    SCOPED_TRACE(file);
    // Each file starts from an empty models root, filled by a full download through a fresh hub.
    fs::remove_all(modelsRoot());
    Nemotron3Models::loadFromHuggingFace(*makeHub(), config, modelsRoot(), ComputeUnits::cpuOnly);
    const auto size = fs::file_size(cacheFolder() / file);
    // A fixed seed makes the noise repeat across runs; the file keeps its size, and the log line
    // below shows the refetch follows a failed first load.
    std::mt19937 engine(7);
    std::string noise(size, '\0');
    for (char& c : noise) {
      c = static_cast<char>(engine());
    }
    std::ofstream(cacheFolder() / file, std::ios::binary | std::ios::trunc) << noise;
    const auto before = requestsFor(file).size();

    ::testing::internal::CaptureStderr();
    const auto models = Nemotron3Models::loadFromHuggingFace(*makeHub(), config, modelsRoot(),
                                                             ComputeUnits::cpuOnly);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(nemotron3TestSilenceEmbedding(), models->silenceEmbedding());
    EXPECT_EQ(hubBytes(kNemotronRepo, file), mervane::testing::readBytes(cacheFolder() / file));
    // Exactly one more download of the damaged file, and its bytes match the hub's again.
    EXPECT_EQ(before + 1, requestsFor(file).size());
    EXPECT_NE(std::string::npos, log.find("First load failed")) << log;
  }
}

}  // namespace
}  // namespace voxtrel::testing
