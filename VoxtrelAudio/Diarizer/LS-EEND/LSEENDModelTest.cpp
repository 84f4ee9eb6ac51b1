/*
 * Exercises LSEENDModel against networks written by the LS-EEND test network helpers. It covers
 * loading a variant and step through a test hub into the cache and reporting a model still
 * incomplete after the download. It also covers refusing networks that lack a config or whose
 * inputs contradict it, and advancing the state tensors in place across predictions. The last two
 * tests drive probabilityRows directly on hand-built arrays to pin down row-stride reading and the
 * innermost-stride error.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;
using Variant = ModelNames::LSEEND::Variant;
using Step = ModelNames::LSEEND::StepSize;

class LSEENDModelHubTest : public HubTest {
 protected:
  // The folder the test hub serves the LS-EEND repository from; a model written here is what
  // loadFromHuggingFace downloads into modelsRoot().
  fs::path hubRepository() const { return fixture.repositoryFolder(kLseendRepo); }
};

TEST_F(LSEENDModelHubTest, LoadsAVariantStepThroughTheHubIntoItsCacheFolder) {
  const struct {
    Variant variant;
    Step step;
    std::string cachedPath;
  } cases[] = {
      {Variant::dihard3, Step::step100ms,
       "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc"},
      {Variant::ami, Step::step300ms, "ls-eend/ami/optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc"},
      {Variant::callhome, Step::step500ms,
       "ls-eend/ch/optimized/ch/500ms/ls_eend_ch_500ms.mlmodelc"},
  };
  // Each case serves a narrowband network sized to its step. It then checks the decoded metadata,
  // the default cpuOnly compute units, and that the model files landed under the cache path built
  // from folder name, sub-path and model path.
  for (const auto& c : cases) {
    writeLSEENDHubModel(hubRepository(), c.variant, c.step);
    const auto model =
        LSEENDModel::loadFromHuggingFace(modelHub(), c.variant, c.step, modelsRoot());
    EXPECT_EQ(narrowbandTestMetadata(c.step), model->metadata());
    EXPECT_EQ(ComputeUnits::cpuOnly, model->network().configuration().computeUnits);
    EXPECT_TRUE(fs::is_regular_file(modelsRoot() / c.cachedPath / "model.mil")) << c.cachedPath;
  }
  // Cached now: a second load asks the hub nothing.
  const auto before = fixture.hub().requests().size();
  LSEENDModel::loadFromHuggingFace(modelHub(), Variant::dihard3, Step::step100ms, modelsRoot(),
                                   ComputeUnits::all);
  EXPECT_EQ(before, fixture.hub().requests().size());
  EXPECT_EQ(1u, requestsFor("optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/model.mil").size());
}

TEST_F(LSEENDModelHubTest, AModelStillIncompleteAfterTheDownloadIsReported) {
  const auto served = writeLSEENDHubModel(hubRepository(), Variant::dihard3, Step::step200ms);
  // Removing coremldata.bin from the served copy leaves the download incomplete, so the
  // post-download check must fire.
  fs::remove(served / "coremldata.bin");
  const auto expected =
      modelsRoot() / "ls-eend/dih3/optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc";
  try {
    LSEENDModel::loadFromHuggingFace(modelHub(), Variant::dihard3, Step::step200ms, modelsRoot());
    ADD_FAILURE() << "loaded an incomplete model";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(LSEENDErrorCase::initializationFailed, error.code());
    EXPECT_EQ("HF download completed but mlmodelc missing at " + expected.string() +
                  ". Expected HF path: optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc",
              error.what());
  }
  // Files that did arrive stay in the cache after the failure.
  EXPECT_TRUE(fs::is_regular_file(expected / "model.mil"));
}

TEST_F(LSEENDModelHubTest, ANetworkWithoutConfigMetadataIsRefused) {
  // A minimal relu network with no user metadata at all, so construction fails in metadataOf
  // before any feature check.
  modelruntime::ModelFolderWriter writer;
  writer.input("x", "fp32", {1, 2});
  writer.op("relu", {{"y", "fp32", {1, 2}}}, {{"x", "x"}});
  writer.output("y");
  const auto folder = fixture.scratch() / "plain.mlmodelc";
  writer.write(folder.string());
  try {
    LSEENDModel(folder, ComputeUnits::cpuOnly);
    ADD_FAILURE() << "loaded a network without config";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(LSEENDErrorCase::initializationFailed, error.code());
    EXPECT_EQ(std::string("No `config` found in model metadata"), error.what());
  }
}

TEST_F(LSEENDModelHubTest, ANetworkThatDoesNotMatchItsConfigIsRefused) {
  const auto folder = fixture.scratch() / "mismatch.mlmodelc";
  writeLSEENDTestNetwork(folder, widebandTestMetadata());
  // The same network under a config with one more mel band.
  auto text = mervane::testing::readBytes(folder / "metadata.json");
  const std::string from = R"(\"n_mels\":12)", to = R"(\"n_mels\":13)";
  ASSERT_NE(std::string::npos, text.find(from));
  text.replace(text.find(from), from.size(), to);
  std::ofstream(folder / "metadata.json") << text;
  try {
    LSEENDModel(folder, ComputeUnits::cpuOnly);
    ADD_FAILURE() << "loaded a mismatching network";
  } catch (const LSEENDError& error) {
    // 23 mel frames = (4 − 1) × 4 + 2 × 5 + 1 for the wideband sizes; only the band count differs.
    EXPECT_EQ(std::string("Model input \"features\" has shape [1, 23, 12] but its `config` gives "
                          "[1, 23, 13]"),
              error.what());
  }
}

// The state tensors are inputs and output backings at once: every prediction advances them in
// place, and the next one starts from there.
TEST_F(LSEENDModelHubTest, PredictionsAdvanceTheStateInPlaceAndDropWarmupRows) {
  // Three predictions run on one input, and only the last drops a warm-up row. Afterwards each
  // state must equal three times its increment, which requires one addition per call applied to
  // the very arrays fed back as the next input.
  const auto metadata = widebandTestMetadata();
  const auto model = loadLSEENDTestNetwork(fixture.scratch() / "wide.mlmodelc", metadata);
  LSEENDInput input(metadata);
  std::vector<float> rows;
  for (int call = 0; call < 3; ++call) {
    input.warmupFrames = call == 2 ? 1 : 0;
    rows = model->predict(input);
  }
  // True only for a non-empty array whose every element equals `value`, so an empty state cannot
  // pass vacuously.
  const auto all = [](const modelruntime::MultiArray& array, float value) {
    const auto values = array.toFloats();
    return !values.empty() &&
           std::all_of(values.begin(), values.end(), [&](float v) { return v == value; });
  };
  EXPECT_TRUE(all(input.state.encRetKv, 3 * LSEENDStateIncrements::encKv));
  EXPECT_TRUE(all(input.state.encRetScale, 3 * LSEENDStateIncrements::encScale));
  EXPECT_TRUE(all(input.state.encConvCache, 3 * LSEENDStateIncrements::encConvCache));
  EXPECT_TRUE(all(input.state.cnnWindow, 3 * LSEENDStateIncrements::cnnWindow));
  EXPECT_TRUE(all(input.state.decRetKv, 3 * LSEENDStateIncrements::decKv));
  EXPECT_TRUE(all(input.state.decRetScale, 3 * LSEENDStateIncrements::decScale));
  // Third call, rows 1 ..< 4 of chunk 2: frames 9, 10, 11; zero features and mask.
  EXPECT_EQ((std::vector<float>{9, 0, 0, 10, 0, 0, 11, 0, 0}), rows);
}

// Padding floats are -1, so any read that strays into padding would show in the result. Warm-up 3
// equals the row count and gives nothing, as does a zero-width speaker axis.
TEST(LSEENDProbabilityRowsTest, RowsAreReadThroughTheRowStride) {
  // Three rows of two speakers, each row padded to five floats.
  std::vector<float> storage(15, -1.0f);
  for (int row = 0; row < 3; ++row) {
    storage[static_cast<std::size_t>(row * 5)] = static_cast<float>(row);
    storage[static_cast<std::size_t>(row * 5 + 1)] = static_cast<float>(row) + 0.5f;
  }
  const auto probs = modelruntime::MultiArray::wrap(storage.data(), {1, 3, 2},
                                                    modelruntime::ElementType::Float32, {15, 5, 1});
  EXPECT_EQ((std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}), probabilityRows(probs, 0));
  EXPECT_EQ((std::vector<float>{2, 2.5f}), probabilityRows(probs, 2));
  EXPECT_TRUE(probabilityRows(probs, 3).empty());
  const auto noSpeakers = modelruntime::MultiArray({1, 3, 0}, modelruntime::ElementType::Float32);
  EXPECT_TRUE(probabilityRows(noSpeakers, 0).empty());
}

// Strides [12, 6, 2] place speaker values two floats apart, so a row cannot be copied
// contiguously. The call must therefore throw inferenceFailed quoting the strides.
TEST(LSEENDProbabilityRowsTest, AnInnermostStrideOtherThanOneIsAnInferenceFailure) {
  std::vector<float> storage(12);
  const auto probs = modelruntime::MultiArray::wrap(storage.data(), {1, 2, 3},
                                                    modelruntime::ElementType::Float32, {12, 6, 2});
  try {
    probabilityRows(probs, 0);
    ADD_FAILURE() << "read a strided row";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(LSEENDErrorCase::inferenceFailed, error.code());
    EXPECT_EQ(std::string("Probs innermost stride must be 1. CoreML model produced strides: "
                          "[12, 6, 2]."),
              error.what());
  }
}

}  // namespace
}  // namespace voxtrel::testing
