/*
 * Builds an LS-EEND network wrapper from a compiled model folder or through the model hub. It
 * decodes the network's sizes from its "config" metadata entry and refuses a network whose inputs
 * or outputs disagree with those sizes. Both constructors end in the CompiledModel one, so every
 * instance has passed the metadata and feature checks. predict serialises calls on the runtime
 * model and lets it write new state and probabilities into the input's output backings. It then
 * hands the probability array to probabilityRows, which drops the warm-up rows.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"

#include <algorithm>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

namespace fs = std::filesystem;
namespace names = LSEENDFeatureNames;
using modelruntime::MultiArray;

namespace {

// Formats a shape or stride list as "[1, 23, 12]" for error messages; an empty list gives "[]".
std::string shapeText(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(values[i]);
  }
  return text + "]";
}

// Linear search by name. The returned pointer points into `features` and is nullptr when no
// feature has that name.
const modelruntime::FeatureDescription* findFeature(
    const std::vector<modelruntime::FeatureDescription>& features, const std::string& name) {
  const auto it = std::find_if(features.begin(), features.end(),
                               [&](const auto& feature) { return feature.name == name; });
  return it == features.end() ? nullptr : &*it;
}

// A declared shape fits when it has the same rank and agrees wherever it is known.
bool fits(const std::vector<std::int64_t>& declared, const std::vector<std::int64_t>& shape) {
  // An empty declared shape states nothing about the shape, so any actual shape is accepted.
  if (declared.empty()) {
    return true;
  }
  if (declared.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A negative declared dimension is unknown and matches anything. For example, [1, -1, 12] fits
    // [1, 23, 12], while [1, 23, 12] against [1, 23, 13] fails at the last axis.
    if (declared[i] >= 0 && declared[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// A missing "config" entry throws here; decode errors from a present entry propagate unchanged.
LSEENDMetadata metadataOf(const modelruntime::Model& model) {
  const auto& entries = model.description().metadata;
  const auto config = entries.find(LSEENDModel::kConfigKey);
  if (config == entries.end()) {
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
  }
  return LSEENDMetadata::decode(config->second);
}

}  // namespace

Repo lseendRepo(ModelNames::LSEEND::Variant variant) {
  switch (variant) {
    case ModelNames::LSEEND::Variant::ami:
      return Repo::lseendAmi;
    case ModelNames::LSEEND::Variant::callhome:
      return Repo::lseendCallHome;
    case ModelNames::LSEEND::Variant::dihard2:
      return Repo::lseendDihard2;
    case ModelNames::LSEEND::Variant::dihard3:
      return Repo::lseendDihard3;
  }
  // Reached only for a value outside the four enumerators, which then maps to the dihard3
  // repository.
  return Repo::lseendDihard3;
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, ComputeUnits computeUnits)
    : LSEENDModel(loadCompiledModel(modelURL, computeUnits)) {}

// model_ is declared before metadata_, so it is initialised first and metadataOf(*model_) can read
// it. checkFeatures runs only once both members are set.
LSEENDModel::LSEENDModel(CompiledModel model)
    : model_(std::move(model)), metadata_(metadataOf(*model_)) {
  checkFeatures();
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelHub& hub, ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<fs::path>& cacheDirectory, ComputeUnits computeUnits,
    const ProgressHandler& progressHandler, int threadCount) {
  const Logger logger("LSEENDModel");
  const Repo repo = lseendRepo(variant);
  const fs::path root = cacheDirectory.value_or(hub.defaultModelsDirectory());
  fs::create_directories(root);
  const fs::path folder = hub.repositoryFolder(repo, root);
  // For the tests' dihard3 200 ms model, repositoryPath is
  // optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc, and the model lies at that path inside the
  // repository folder.
  const std::string sub = subPath(repo).value_or("");
  const std::string repositoryPath = sub + "/" + ModelNames::LSEEND::modelPath(variant, stepSize);
  const fs::path path = folder / repositoryPath;
  // Assigned by the load step below and returned as is.
  std::shared_ptr<LSEENDModel> model;
  // The fetch step downloads only when the model folder is incomplete. It then checks again, so a
  // download that still leaves files missing becomes initializationFailed naming both the local
  // path and the repository path.
  const auto ensure = [&] {
    if (!isIncomplete(folder, repositoryPath)) {
      return;
    }
    logger.info("Models not found in cache at " + folder.string() + "; downloading " +
                repositoryPath + "…");
    hub.download(repo, repositoryPath, folder, DownloadConfig{}, progressHandler, nullptr);
    if (isIncomplete(folder, repositoryPath)) {
      throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                              path.string() + ". " +
                                              "Expected HF path: " + repositoryPath);
    }
  };
  hub.loadRepository({repo,
                      root,
                      ensure,
                      [&] {
                        // The folder layout is checked before the runtime loads it. The loaded
                        // model goes through the CompiledModel constructor, so metadata decoding
                        // and the feature check happen here too.
                        checkCompiledModelLayout(path, repositoryPath);
                        model = std::make_shared<LSEENDModel>(modelruntime::Model::load(
                            path.string(), modelConfiguration(computeUnits, threadCount)));
                      },
                      {},
                      DownloadConfig{}});
  return model;
}

void LSEENDModel::checkFeatures() const {
  const auto& description = model_->description();
  // An input built from the metadata supplies the names and shapes predict will feed, so the
  // network is compared against what will actually be passed. Example: the wideband sizes give
  // features [1, (4 − 1) × 4 + 2 × 5 + 1 = 23, 12], and a config claiming 13 mel bands fails
  // against a network declaring [1, 23, 12].
  const LSEENDInput expected(metadata_);
  for (const auto& [name, array] : expected.inputs) {
    const auto* feature = findFeature(description.inputs, name);
    if (!feature) {
      throw LSEENDError::initializationFailed("Model has no input \"" + name + "\"");
    }
    if (!fits(feature->shape, array.shape())) {
      throw LSEENDError::initializationFailed(
          "Model input \"" + name + "\" has shape " + shapeText(feature->shape) +
          " but its `config` gives " + shapeText(array.shape()));
    }
  }
  // Outputs are checked by name only; their shapes are not compared.
  for (const auto& [name, array] : expected.outputBackings) {
    if (!findFeature(description.outputs, name)) {
      throw LSEENDError::initializationFailed("Model has no output \"" + name + "\"");
    }
  }
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
  // The lock serialises predictions on the single runtime model, since each call writes into the
  // input's state and probability backings.
  std::scoped_lock lock(lock_);
  model_->predict(input.inputs, input.outputBackings);
  return probabilityRows(input.outputProbs, input.warmupFrames);
}

std::vector<float> probabilityRows(const MultiArray& probs, int warmupFrames) {
  const auto& shape = probs.shape();
  const auto& strides = probs.strides();
  // Each row is copied as one contiguous run of speaker values, which needs the innermost stride
  // to be 1. An empty stride list skips this check.
  if (!strides.empty() && strides.back() != 1) {
    throw LSEENDError::inferenceFailed(
        "Probs innermost stride must be 1. CoreML model produced strides: " + shapeText(strides) +
        ".");
  }
  // Any rank other than 3 yields zero rows and so an empty result.
  const std::int64_t rows = shape.size() == 3 ? shape[1] : 0;
  const std::int64_t speakers = shape.size() == 3 ? shape[2] : 0;
  // Clamping maps a negative warm-up to 0 and a warm-up beyond the row count to the row count,
  // which then returns empty.
  const std::int64_t first = std::clamp<std::int64_t>(warmupFrames, 0, rows);
  if (first >= rows || speakers < 1) {
    return {};
  }
  const auto* values = static_cast<const float*>(probs.data());
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>((rows - first) * speakers));
  for (std::int64_t row = first; row < rows; ++row) {
    // strides[1] is the row stride in elements, so padding between rows is skipped. With shape [1,
    // 3, 2] and strides [15, 5, 1], warm-up 2 reads storage elements 10 and 11 only.
    const float* start = values + row * strides[1];
    result.insert(result.end(), start, start + speakers);
  }
  return result;
}

}  // namespace voxtrel
