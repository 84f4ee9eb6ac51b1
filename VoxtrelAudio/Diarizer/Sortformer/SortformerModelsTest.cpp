/*
 * Checks model loading against a local test hub. Each variant and precision fetches and caches
 * only its own bundle. A cached program that no longer parses is downloaded again exactly once. A
 * configuration without a variant fails before any request. The compute-unit recommendation moves
 * only large fp16 high-context heads to the CPU below 8 GiB, and warns on stderr when it does.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerTestNetwork.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;
using Variant = SortformerConfig::Variant;
using Precision = SortformerConfig::ModelPrecision;

// The fixture serves the Sortformer repository from a local folder and caches loads under
// modelsRoot(), so tests can inspect both the downloaded files and the recorded requests.
class SortformerModelsTest : public HubTest {
 protected:
  fs::path hubRepository() const { return fixture.repositoryFolder(kSortformerRepo); }
  fs::path cachedBundle(const std::string& bundle) const {
    return modelsRoot() / "sortformer" / bundle;
  }
  // Always passes cpuOnly, which bypasses the recommendation, so the first test can check that
  // explicit compute units reach the compiled model.
  SortformerModels load(const SortformerConfig& config) {
    return SortformerModels::loadFromHuggingFace(modelHub(), config, modelsRoot(),
                                                 ComputeUnits::cpuOnly);
  }
};

TEST_F(SortformerModelsTest, EachVariantAndPrecisionLoadsItsOwnBundle) {
  writeSortformerRepository(hubRepository());
  struct Case {
    Variant variant;
    Precision precision;
    const char* bundle;
  };
  const Case cases[] = {
      {Variant::fastV2, Precision::fp16, "v3/fp16/Sortformer_v2.mlmodelc"},
      {Variant::fastV2_1, Precision::palettized, "v3/palettized/Sortformer_v2.1.mlmodelc"},
      {Variant::balancedV2, Precision::fp16, "v3/fp16/SortformerNvidiaLow_v2.mlmodelc"},
      {Variant::balancedV2_1, Precision::fp16, "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc"},
      {Variant::balancedV2_1, Precision::palettized,
       "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc"},
      {Variant::highContextV2, Precision::palettized,
       "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc"},
      {Variant::highContextV2_1, Precision::fp16, "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc"},
      {Variant::efficientV2_1, Precision::fp16, "v3/fp16/SortformerEfficient_v2.1.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    auto config = SortformerConfig::defaultConfiguration(c.variant);
    config.precision = c.precision;
    // Checks the table itself first: each path must be the bundle name the configuration resolves
    // to.
    ASSERT_EQ(c.bundle, ModelNames::Sortformer::bundle(config));

    const auto models = load(config);

    EXPECT_TRUE(fs::exists(cachedBundle(c.bundle) / "model.mil"));
    // Each case names a different bundle, so the count should be exactly one; a second request
    // would mean the same file was fetched twice.
    EXPECT_EQ(1u, requestsFor(std::string(c.bundle) + "/model.mil").size());
    EXPECT_EQ(ComputeUnits::cpuOnly, models.mainModel->configuration().computeUnits);
    // Each bundle was written with its own variant's sizes.
    const auto embedded = models.embeddedConfig();
    ASSERT_TRUE(embedded);
    EXPECT_EQ(config.chunkLen, embedded->chunkLen);
    EXPECT_EQ(config.fifoLen, embedded->fifoLen);
    // The chunk input array is allocated with the variant's mel frame count and 128 values per
    // frame.
    EXPECT_EQ((std::vector<std::int64_t>{1, config.chunkMelFrames(), 128}),
              models.chunkArray.array.shape());
  }
  // Only the bundles asked for were fetched.
  EXPECT_FALSE(fs::exists(cachedBundle("v3/palettized/Sortformer_v2.mlmodelc")));
}

// The first load fills the cache and the program is then truncated to text that does not parse.
// The second load must detect this, restore the hub's bytes and succeed.
TEST_F(SortformerModelsTest, ACorruptCachedProgramIsFetchedAgainOnce) {
  const auto config = SortformerConfig::balancedV2_1();
  writeSortformerRepository(hubRepository(), {Variant::balancedV2_1}, {Precision::fp16});
  const std::string bundle = "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc";
  load(config);
  std::ofstream(cachedBundle(bundle) / "model.mil", std::ios::trunc) << "program(1.3) { broken";

  const auto models = load(config);

  EXPECT_EQ(2u, requestsFor(bundle + "/model.mil").size());
  EXPECT_EQ(hubBytes(kSortformerRepo, bundle + "/model.mil"),
            mervane::testing::readBytes(cachedBundle(bundle) / "model.mil"));
  // Fields in declaration order: chunk 6, left context 1, right context 7, FIFO 188, cache 188.
  EXPECT_EQ(SortformerModels::EmbeddedConfig({6, 1, 7, 188, 188}), models.embeddedConfig());
}

TEST_F(SortformerModelsTest, AConfigurationWithoutVariantHasNoBundle) {
  auto config = SortformerConfig::balancedV2_1();
  config.modelVariant.reset();
  try {
    load(config);
    FAIL() << "loaded without a variant";
  } catch (const SortformerError& error) {
    EXPECT_EQ(SortformerErrorCase::modelLoadFailed, error.code());
    EXPECT_STREQ("Failed to load Sortformer model: Unsupported Sortformer configuration",
                 error.what());
  }
  // The missing variant is rejected before the hub is contacted.
  EXPECT_TRUE(fixture.hub().requests().empty());
}

// Memory is passed explicitly, so the results do not depend on the test machine. Since 8.0 GiB
// already keeps all compute units, the limit is strictly below 8.
TEST(SortformerComputeUnitsTest, LargeFp16HeadsRunOnTheCpuWithLittleMemory) {
  struct Case {
    Variant variant;
    Precision precision;
    double memoryGiB;
    ComputeUnits expected;
  };
  const Case cases[] = {
      {Variant::highContextV2, Precision::fp16, 7.9, ComputeUnits::cpuOnly},
      {Variant::highContextV2_1, Precision::fp16, 4.0, ComputeUnits::cpuOnly},
      {Variant::highContextV2_1, Precision::fp16, 8.0, ComputeUnits::all},
      {Variant::highContextV2_1, Precision::palettized, 4.0, ComputeUnits::all},
      {Variant::balancedV2_1, Precision::fp16, 4.0, ComputeUnits::all},
  };
  for (const auto& c : cases) {
    auto config = SortformerConfig::defaultConfiguration(c.variant);
    config.precision = c.precision;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.expected, SortformerModels::recommendedComputeUnits(config, c.memoryGiB));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The warning is printed exactly when the recommendation is cpuOnly.
    EXPECT_EQ(c.expected == ComputeUnits::cpuOnly,
              errors.find("[WARN] [VoxtrelAudio.SortformerModels] Loading large fp16 ") !=
                  std::string::npos)
        << errors;
  }
  ::testing::internal::CaptureStderr();
  // 7.25 GiB shows as 7.2GB in the warning, which also names the head and points to the palettized
  // build or explicit compute units.
  SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), 7.25);
  EXPECT_NE(std::string::npos,
            ::testing::internal::GetCapturedStderr().find(
                "Loading large fp16 SortformerNvidiaHigh_v2.1 head on 7.2GB machine in fp32 "
                "(compute units cpuOnly): too little memory for the large network in half "
                "precision. Choose the palettized precision for the smaller ~330MB build, or "
                "pass compute units explicitly to override."));
}

}  // namespace
}  // namespace voxtrel::testing
