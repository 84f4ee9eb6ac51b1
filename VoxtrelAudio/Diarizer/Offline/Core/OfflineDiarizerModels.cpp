/*
 * Fetches and loads the offline diarizer's networks and PLDA psi vector through the model hub. One
 * hub request loads the segmentation, embedding and PLDA rho networks with the chosen compute
 * units. A second request, reusing the same settings, loads the filterbank on the CPU. The loader
 * then searches a few folders under the root for the parameter file and decodes its base64 float
 * tensor into doubles. The elapsed time of the whole load is recorded.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Common/Base64.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineProfiling.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

namespace {

namespace names = ModelNames::Diarizer;

// Gives text for the load log; any value outside the four named cases prints as "unknown".
std::string_view unitsName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly:
      return "cpuOnly";
    case ComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case ComputeUnits::all:
      return "all";
    case ComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown";
}

bool isBase64Character(char c) {
  // '=' counts as a base64 character so that existing padding survives the filtering in
  // parsePldaPsi.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Returns a copy of the loaded entry, or throws modelNotLoaded with the readable name when the hub
// result lacks that file.
CompiledModel takeModel(std::map<std::string, CompiledModel>& models, std::string_view file,
                        std::string_view name) {
  const auto it = models.find(std::string(file));
  if (it == models.end()) {
    throwOfflineError(OfflineDiarizationErrorCase::modelNotLoaded, std::string(name));
  }
  return it->second;
}

}  // namespace

std::vector<double> parsePldaPsi(const std::string& text) {
  std::string encoded;
  try {
    encoded =
        nlohmann::json::parse(text).at("tensors").at("psi").at("data_base64").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "Failed to decode PLDA psi parameters");
  }
  std::erase_if(encoded, [](char c) { return !isBase64Character(c); });
  // Padding to a multiple of four lets unpadded text decode: the 11 characters left after
  // stripping "AACA\nPwAA AMA" get one '='.
  while (encoded.size() % 4 != 0) {
    encoded += '=';
  }
  const auto bytes = mervane::decodeBase64(encoded);
  if (!bytes) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "Failed to decode PLDA psi parameters");
  }
  if (bytes->size() < 4) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed, "PLDA psi tensor is empty");
  }
  // Floors to whole 4-byte floats, so 9 bytes would give 2 values and the trailing byte is
  // ignored.
  std::vector<double> psi(bytes->size() / 4);
  for (std::size_t i = 0; i < psi.size(); ++i) {
    float value = 0.0f;
    std::memcpy(&value, bytes->data() + 4 * i, 4);  // little-endian, as the build targets
    psi[i] = value;
  }
  return psi;
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    ModelHub& hub, const std::optional<std::filesystem::path>& directory,
    std::optional<ComputeUnits> computeUnits, const ProgressHandler& progressHandler) {
  const Logger logger("OfflineDiarizer");
  // Without a directory, the hub's default models root is used; the filterbank below uses the same
  // root.
  const std::filesystem::path root = directory.value_or(hub.defaultModelsDirectory());
  logger.info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  const ComputeUnits units = computeUnits.value_or(ComputeUnits::all);

  ModelRequest request;
  request.repo = Repo::diarizer;
  request.modelNames = {std::string(names::kOfflineSegmentation),
                        std::string(names::kOfflineEmbedding), std::string(names::kOfflinePldaRho)};
  request.directory = root;
  request.computeUnits = units;
  request.variant = std::string(names::kOfflineVariant);
  request.progressHandler = progressHandler;
  auto networks = hub.loadModelsWithRecovery<CompiledModel>(request, loadCompiledModel);
  OfflineDiarizerModels models;
  models.segmentationModel = takeModel(networks, names::kOfflineSegmentation, "Segmentation");
  models.embeddingModel = takeModel(networks, names::kOfflineEmbedding, "Embedding");
  models.pldaRhoModel = takeModel(networks, names::kOfflinePldaRho, "PldaRho");

  // Only the names and units change, so repo, directory, variant and progress handler carry over
  // to the filterbank request.
  request.modelNames = {std::string(names::kOfflineFbank)};
  request.computeUnits = ComputeUnits::cpuOnly;
  auto fbank = hub.loadModelsWithRecovery<CompiledModel>(request, loadCompiledModel);
  models.fbankModel = takeModel(fbank, names::kOfflineFbank, "FBank");

  std::optional<std::filesystem::path> parameters;
  for (const char* folder :
       {"", "speaker-diarization", "speaker-diarization-coreml", "speaker-diarization-offline"}) {
    const auto candidate = root / folder / names::kOfflinePldaParameters;
    std::error_code error;
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    if (std::filesystem::is_regular_file(candidate, error)) {
      parameters = candidate;
      break;
    }
  }
  if (!parameters) {
    throwOfflineError(OfflineDiarizationErrorCase::processingFailed,
                      "PLDA parameters file not found in " + root.string());
  }
  std::ifstream file(*parameters, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  models.pldaPsi = parsePldaPsi(text.str());

  // Covers both network loads and the parameter parsing.
  models.compilationDuration = secondsSince(start);
  logger.info(
      "Offline diarization models ready (compile: " + fixedText(models.compilationDuration, 3) +
      "s, computeUnits: segmentation/embedding/plda=" + std::string(unitsName(units)) +
      ", fbank=" + std::string(unitsName(ComputeUnits::cpuOnly)) + ")");
  return models;
}

}  // namespace voxtrel
