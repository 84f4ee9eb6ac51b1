#include "VoxtrelAudio/ModelNames.h"

#include <gtest/gtest.h>

namespace voxtrel::ModelNames {
namespace {

TEST(ModelNamesTest, LseendPathsJoinStepAndVariantCode) {
  EXPECT_EQ("100ms/ls_eend_dih3_100ms.mlmodelc",
            LSEEND::modelPath(LSEEND::Variant::dihard3, LSEEND::StepSize::step100ms));
  EXPECT_EQ("ls_eend_ch_500ms",
            LSEEND::name(LSEEND::Variant::callhome, LSEEND::StepSize::step500ms));
  EXPECT_EQ("ls_eend_ami", LSEEND::description(LSEEND::Variant::ami));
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
}

}  // namespace
}  // namespace voxtrel::ModelNames
