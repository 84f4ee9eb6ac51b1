/*
 * Checks the name builders against literal strings: LS-EEND path assembly and step parsing,
 * Sortformer bundle paths built from variant, precision and configuration, and the sets
 * getRequiredModelNames returns with and without a variant.
 */
#include "VoxtrelAudio/ModelNames.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"

namespace voxtrel::ModelNames {
namespace {

TEST(ModelNamesTest, LseendPathsJoinStepAndVariantCode) {
  EXPECT_EQ("100ms/ls_eend_dih3_100ms.mlmodelc",
            LSEEND::modelPath(LSEEND::Variant::dihard3, LSEEND::StepSize::step100ms));
  EXPECT_EQ("ls_eend_ch_500ms",
            LSEEND::name(LSEEND::Variant::callhome, LSEEND::StepSize::step500ms));
  EXPECT_EQ("ls_eend_ami", LSEEND::description(LSEEND::Variant::ami));
  // stepSize accepts raw values 1 to 5 only, and 0 and 6 are the nearest rejected values.
  EXPECT_EQ(LSEEND::StepSize::step300ms, LSEEND::stepSize(3));
  EXPECT_FALSE(LSEEND::stepSize(0));
  EXPECT_FALSE(LSEEND::stepSize(6));
}

TEST(ModelNamesTest, SortformerBundleIsPrecisionFolderAndVariantName) {
  EXPECT_EQ(
      "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
      Sortformer::bundle(Sortformer::Variant::balancedV2_1, Sortformer::ModelPrecision::fp16));
  EXPECT_EQ("v3/palettized/SortformerEfficient_v2.1.mlmodelc",
            Sortformer::bundle(Sortformer::Variant::efficientV2_1,
                               Sortformer::ModelPrecision::palettized));

  // The expected name shows that the preset carries the highContextV2 variant; only the precision
  // changes here, which moves the folder to palettized.
  auto config = SortformerConfig::highContextV2();
  config.precision = Sortformer::ModelPrecision::palettized;
  EXPECT_EQ("v3/palettized/SortformerNvidiaHigh_v2.mlmodelc", Sortformer::bundle(config));
  // Clearing the variant makes bundle return nullopt even though a precision is still set.
  config.modelVariant.reset();
  EXPECT_FALSE(Sortformer::bundle(config));
}

TEST(ModelNamesTest, RequiredNamesFollowRepositoryAndVariant) {
  using Names = std::set<std::string>;
  EXPECT_EQ((Names{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}),
            getRequiredModelNames(Repo::diarizer, std::nullopt));
  // A variant other than "offline" still yields the streaming pair.
  EXPECT_EQ((Names{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}),
            getRequiredModelNames(Repo::diarizer, "streaming"));
  EXPECT_EQ((Names{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                   "PldaRho.mlmodelc", "plda-parameters.json"}),
            getRequiredModelNames(Repo::diarizer, "offline"));
  // A given variant passes through as the only name.
  EXPECT_EQ((Names{"v3/palettized/Sortformer_v2.mlmodelc"}),
            getRequiredModelNames(Repo::sortformer, "v3/palettized/Sortformer_v2.mlmodelc"));
  EXPECT_EQ((Names{"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}),
            getRequiredModelNames(Repo::nemotron3Diarization, std::nullopt));
  EXPECT_EQ((Names{"split/x.mlmodelc"}),
            getRequiredModelNames(Repo::nemotron3Diarization, "split/x.mlmodelc"));
}

TEST(ModelNamesTest, DefaultSetsCoverEveryBundleAndStep) {
  const auto sortformer = getRequiredModelNames(Repo::sortformer, std::nullopt);
  // Seven Sortformer variants, each at fp16.
  EXPECT_EQ(7u, sortformer.size());
  EXPECT_TRUE(sortformer.contains("v3/fp16/SortformerEfficient_v2.1.mlmodelc"));
  EXPECT_TRUE(std::all_of(sortformer.begin(), sortformer.end(),
                          [](const std::string& name) { return name.starts_with("v3/fp16/"); }));
  const auto lseend = getRequiredModelNames(Repo::lseendAmi, std::nullopt);
  // Four variants times five steps; even lseendAmi lists the other variants' files.
  EXPECT_EQ(20u, lseend.size());
  EXPECT_TRUE(lseend.contains("500ms/ls_eend_dih2_500ms.mlmodelc"));
  EXPECT_TRUE(getRequiredModelNames(Repo::voiceActivity, std::nullopt).empty());
}

}  // namespace
}  // namespace voxtrel::ModelNames
