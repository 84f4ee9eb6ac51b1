#include "VoxtrelAudio/Shared/CompiledModel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

// A network the hub serves and the runtime runs: y = x · Wᵀ with a blob-stored fp16 weight. The
// hub only takes a folder with the compiled layout's coremldata.bin as a compiled model.
void writeLinearModel(const std::filesystem::path& folder) {
  modelruntime::ModelFolderWriter writer;
  writer.input("x", "fp32", {1, 4});
  std::vector<float> weight(12);
  for (std::size_t i = 0; i < weight.size(); ++i) {
    weight[i] = static_cast<float>(i % 4 == i / 4);  // the first three rows of the identity
  }
  const auto w = writer.constant("w", "fp16", {3, 4}, weight);
  writer.op("linear", {{"y", "fp32", {1, 3}}}, {{"x", "x"}, {"weight", w}});
  writer.output("y");
  writer.writeCompiled(folder.string());
}

class CompiledModelTest : public HubTest {};

TEST_F(CompiledModelTest, HubDownloadsLoadIntoTheRuntimeAndPredict) {
  writeLinearModel(fixture.repositoryFolder(kDiarizerRepo) / "Linear.mlmodelc");
  auto request = diarizerRequest();
  request.modelNames = {"Linear.mlmodelc"};
  request.computeUnits = ComputeUnits::cpuOnly;

  auto models = modelHub().loadModelsWithRecovery<CompiledModel>(request, loadCompiledModel);

  auto& model = *models.at("Linear.mlmodelc");
  EXPECT_EQ(ComputeUnits::cpuOnly, model.configuration().computeUnits);
  EXPECT_TRUE(model.configuration().allowLowPrecisionAccumulationOnGPU);
  const std::vector<float> x = {0.5f, -2.0f, 3.0f, 7.0f};
  const auto outputs = model.predict({{"x", modelruntime::MultiArray::fromFloats({1, 4}, x)}});
  EXPECT_EQ((std::vector<float>{0.5f, -2.0f, 3.0f}), outputs.at("y").toFloats());
}

TEST_F(CompiledModelTest, AModelTheRuntimeCannotLoadIsFetchedAgainThenReported) {
  const auto served = fixture.repositoryFolder(kDiarizerRepo) / "Broken.mlmodelc";
  writeLinearModel(served);
  fixture.addFile(kDiarizerRepo, "Broken.mlmodelc/model.mil", "program(1.3) { not a program");
  auto request = diarizerRequest();
  request.modelNames = {"Broken.mlmodelc"};

  EXPECT_THROW(modelHub().loadModelsWithRecovery<CompiledModel>(request, loadCompiledModel),
               modelruntime::ModelRuntimeError);
  // Fetched twice: once for the first load, once more after the failed load deleted the cache.
  EXPECT_EQ(2u, requestsFor("Broken.mlmodelc/model.mil").size());
}

}  // namespace
}  // namespace voxtrel::testing
