// Locating, fetching and loading the Nemotron 3 bundle: hub cache with its release marker, local
// folders, the .mlpackage fallback and the asset files.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "Common/TextTrim.h"
#include "ModelRuntime/ModelPackageCompiler.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

// Exact byte size the projection file must have: projectionRows rows of 512 Float32 values.
constexpr std::size_t kProjectionBytes =
    static_cast<std::size_t>(Nemotron3Files::projectionRows) * 512 * sizeof(float);

// Returns the whole file contents, or nullopt if the file cannot be opened or the read fails. An
// empty file gives an empty string.
std::optional<std::string> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(bytes).str();
}

// Raw little-endian Float32 values (the platforms we build for are little-endian).
std::vector<float> floatsOf(const std::string& bytes) {
  // Trailing bytes that do not make a whole float are dropped, so 10 bytes give 2 values.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A private folder for a package compilation, removed with its contents.
class CompileFolder {
 public:
  // Creates a unique folder under the system temp directory, or under /tmp when that directory
  // cannot be found, by letting mkdtemp fill in the XXXXXX. Failure throws modelLoadFailed.
  CompileFolder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) {
      base = "/tmp";
    }
    std::string pattern = (base / "voxtrelaudio-nemotron3-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                           {"cannot create a folder to compile the model package in"});
    }
    path_ = pattern;
  }
  ~CompileFolder() {
    std::error_code error;
    // The error_code overload keeps removal from throwing out of the destructor.
    fs::remove_all(path_, error);
  }
  // Not copyable, so the folder is removed by exactly one owner.
  CompileFolder(const CompileFolder&) = delete;
  CompileFolder& operator=(const CompileFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

CompiledModel loadModelOrPackage(const Nemotron3Config& config, const fs::path& modelFolder,
                                 ComputeUnits units, int threadCount) {
  const auto configuration = modelConfiguration(units, threadCount);
  std::error_code error;
  // A compiled model folder wins. A filesystem error while checking counts as absent and falls
  // through to the package.
  if (fs::exists(modelFolder, error)) {
    return modelruntime::Model::load(modelFolder.string(), configuration);
  }
  fs::path package = modelFolder;
  package.replace_extension(".mlpackage");
  if (!fs::exists(package, error)) {
    throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                         {"Neither " + config.modelFileName + " nor its .mlpackage found at " +
                          modelFolder.parent_path().string()});
  }
  // The temporary folder lives until this function returns, so the compiled output is still on
  // disk while Model::load reads it. It is removed afterwards.
  const CompileFolder compiled;
  return modelruntime::Model::load(
      modelruntime::compileModelPackage(package.string(), compiled.path().string()), configuration);
}

// Lists the asset files absent from folder: the silence embedding always, and the projection only
// in split-graph mode.
std::vector<std::string> missingAssets(const Nemotron3Config& config, const fs::path& folder) {
  std::vector<std::string> missing;
  std::error_code error;
  if (!fs::exists(folder / Nemotron3Files::silenceEmbedding, error)) {
    missing.emplace_back(Nemotron3Files::silenceEmbedding);
  }
  if (config.splitGraph && !fs::exists(folder / Nemotron3Files::projection, error)) {
    missing.emplace_back(Nemotron3Files::projection);
  }
  return missing;
}

// Wipes the cached repository unless its release marker, trimmed of whitespace, equals the current
// release. A missing folder is left alone, and a missing marker counts as an earlier release.
void discardStaleCache(const fs::path& repositoryFolder, const Logger& logger) {
  std::error_code error;
  if (!fs::exists(repositoryFolder, error)) {
    return;
  }
  const auto marker = readBytes(repositoryFolder / Nemotron3Files::releaseMarker);
  const std::string text(marker ? mervane::trimWhitespace(*marker) : std::string_view());
  if (marker && text == Nemotron3Files::release) {
    return;
  }
  logger.info("Cached Nemotron 3 models are from " + (marker ? text : "an earlier release") +
              "; replacing with " + Nemotron3Files::release + ".");
  // This overload reports a filesystem failure by throwing rather than through an error_code.
  fs::remove_all(repositoryFolder);
}

}  // namespace

std::shared_ptr<Nemotron3Models> Nemotron3Models::loadFromHuggingFace(
    ModelHub& hub, const Nemotron3Config& config, const std::optional<fs::path>& cacheDirectory,
    ComputeUnits computeUnits, const ProgressHandler& progressHandler, int threadCount) {
  const Logger logger("Nemotron3Models");
  const fs::path repositoryFolder =
      hub.repositoryFolder(Repo::nemotron3Diarization, cacheDirectory);
  const std::string modelPath = config.hubSubdirectory() + "/" + config.modelFileName;
  const fs::path modelFolder = repositoryFolder / modelPath;

  // Paths that must be present for the repository to count as loaded: the model folder, the
  // silence embedding and, for split graphs, the projection.
  std::vector<std::string> needed = {modelPath, Nemotron3Files::silenceEmbedding};
  if (config.splitGraph) {
    needed.emplace_back(Nemotron3Files::projection);
  }
  std::shared_ptr<Nemotron3Models> models;
  // Fetch step handed to the hub. It clears a stale cache, downloads the model folder if
  // incomplete, fetches only the missing assets, and stamps the release marker last.
  const auto ensure = [&] {
    discardStaleCache(repositoryFolder, logger);
    if (isIncomplete(repositoryFolder, modelPath)) {
      logger.info("Downloading " + modelPath + " from " + Nemotron3Files::repositoryName + "...");
      hub.download(Repo::nemotron3Diarization, modelPath, repositoryFolder, DownloadConfig{},
                   progressHandler, {});
    }
    const auto missing = missingAssets(config, repositoryFolder);
    if (!missing.empty()) {
      const std::set<std::string> wanted(missing.begin(), missing.end());
      // Second pass over the whole repository, using an empty path. Its predicate returns false
      // exactly for the missing asset paths and true for every other file.
      hub.download(Repo::nemotron3Diarization, "", repositoryFolder, DownloadConfig{}, {},
                   [&](const RemoteFile& file) { return !wanted.contains(file.path); });
    }
    // Written after both downloads have returned, so a fetch that throws leaves no new marker
    // behind.
    std::ofstream(repositoryFolder / Nemotron3Files::releaseMarker, std::ios::trunc)
        << Nemotron3Files::release << '\n';
  };
  // The hub runs ensure as its fetch step and the second lambda as its load step. models is
  // assigned only inside that load callback, so the returned pointer stays null if the callback
  // does not run.
  hub.loadRepository({Repo::nemotron3Diarization, cacheDirectory, ensure,
                      [&] {
                        checkCompiledModelLayout(modelFolder, modelPath);
                        models = loadFolders(config, modelFolder, repositoryFolder, computeUnits,
                                             threadCount);
                      },
                      needed, DownloadConfig{}});
  return models;
}

// A local bundle keeps the model folder and its assets side by side in directory.
std::shared_ptr<Nemotron3Models> Nemotron3Models::load(const Nemotron3Config& config,
                                                       const fs::path& directory,
                                                       ComputeUnits computeUnits, int threadCount) {
  return loadFolders(config, directory / config.modelFileName, directory, computeUnits,
                     threadCount);
}

// Loads the model, then reads and checks the assets. The measured time covers compilation and
// asset reading and is stored as compilationDuration.
std::shared_ptr<Nemotron3Models> Nemotron3Models::loadFolders(const Nemotron3Config& config,
                                                              const fs::path& modelFolder,
                                                              const fs::path& assetsFolder,
                                                              ComputeUnits computeUnits,
                                                              int threadCount) {
  const Logger logger("Nemotron3Models");
  const auto start = std::chrono::steady_clock::now();
  CompiledModel model = loadModelOrPackage(config, modelFolder, computeUnits, threadCount);

  const auto silenceBytes = readBytes(assetsFolder / Nemotron3Files::silenceEmbedding);
  if (!silenceBytes) {
    throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                         {std::string("Missing ") + Nemotron3Files::silenceEmbedding + " in " +
                          assetsFolder.string()});
  }
  auto silence = floatsOf(*silenceBytes);
  // The silence embedding must hold exactly preEncoderDims floats, so a short or overlong file is
  // rejected before use.
  if (static_cast<int>(silence.size()) != config.preEncoderDims) {
    throw Nemotron3Error(
        Nemotron3ErrorCase::modelLoadFailed,
        {std::string(Nemotron3Files::silenceEmbedding) + " has " + std::to_string(silence.size()) +
         " floats, expected " + std::to_string(config.preEncoderDims)});
  }

  // A learned value that is not finite means the file was damaged after it was written.
  if (!std::all_of(silence.begin(), silence.end(), [](float v) { return std::isfinite(v); })) {
    throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                         {std::string(Nemotron3Files::silenceEmbedding) + " in " +
                          assetsFolder.string() + " is damaged"});
  }

  std::optional<std::vector<float>> projection;
  if (config.splitGraph) {
    const auto bytes = readBytes(assetsFolder / Nemotron3Files::projection);
    // The projection must match kProjectionBytes exactly; an absent file and a wrongly sized one
    // fail with the same error.
    if (!bytes || bytes->size() != kProjectionBytes) {
      throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                           {std::string("Split-graph mode requires ") + Nemotron3Files::projection +
                            " ([1024,512] fp32) in " + assetsFolder.string()});
    }
    projection = floatsOf(*bytes);
    if (!std::all_of(projection->begin(), projection->end(),
                     [](float v) { return std::isfinite(v); })) {
      throw Nemotron3Error(Nemotron3ErrorCase::modelLoadFailed,
                           {std::string(Nemotron3Files::projection) + " in " +
                            assetsFolder.string() + " is damaged"});
    }
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  // Formats to two decimals, so 1.234 s is logged as 1.23s.
  std::snprintf(text, sizeof text, "%.2f", seconds);
  logger.info(std::string("Loaded Nemotron 3 diarization model in ") + text + "s");

  return std::shared_ptr<Nemotron3Models>(new Nemotron3Models(
      config, std::move(model), std::move(silence), std::move(projection), seconds));
}

}  // namespace voxtrel
