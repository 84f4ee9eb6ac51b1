/*
 * Reads the download settings from the process environment into one `DownloadEnvironment`,
 * treating an empty variable as unset and ignoring relative home folders. The two folder getters
 * build cache paths from those values. They throw `CacheLocationError` instead of building a path
 * from an empty folder.
 */
#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"

#include <cstdlib>

namespace voxtrel {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated the same as an unset one.
  if (!value || !*value) {
    return std::nullopt;
  }
  return std::string(value);
}

// Relative values are invalid for the home and XDG folders and are ignored.
std::filesystem::path absoluteFolder(const char* name) {
  const auto value = variable(name);
  // A relative value yields an empty path, which the later checks treat as unset.
  return value && std::filesystem::path(*value).is_absolute() ? std::filesystem::path(*value)
                                                              : std::filesystem::path();
}

}  // namespace

DownloadEnvironment DownloadEnvironment::fromProcess() {
  DownloadEnvironment environment;
  environment.registryURL = variable("REGISTRY_URL");
  environment.modelRegistryURL = variable("MODEL_REGISTRY_URL");
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    // The names are tried in order and the first non-empty one wins. The assignment inside the
    // condition stores each attempt.
    if ((environment.huggingFaceToken = variable(name))) {
      break;
    }
  }
  // Only the lowercase proxy variable names are read.
  environment.httpsProxy = variable("https_proxy");
  environment.httpProxy = variable("http_proxy");
  environment.noProxy = variable("no_proxy");
  environment.home = absoluteFolder("HOME");
  environment.dataHome = absoluteFolder("XDG_DATA_HOME");
  // Example: with `HOME=/home/u` and `XDG_DATA_HOME` unset or relative, the data home becomes
  // `/home/u/.local/share`.
  if (environment.dataHome.empty() && !environment.home.empty()) {
    environment.dataHome = environment.home / ".local/share";
  }
  return environment;
}

std::filesystem::path DownloadEnvironment::defaultModelsDirectory() const {
  if (dataHome.empty()) {
    // Without this check an empty `dataHome` would yield the relative path `VoxtrelAudio/Models`.
    throw CacheLocationError(
        "no folder for the model cache: HOME and XDG_DATA_HOME are both unset (or not absolute "
        "paths); set one of them");
  }
  return dataHome / "VoxtrelAudio" / "Models";
}

std::filesystem::path DownloadEnvironment::secondaryCacheDirectory() const {
  if (home.empty()) {
    throw CacheLocationError("no home folder: HOME is unset (or not an absolute path)");
  }
  return home / ".cache" / "voxtrelaudio";
}

}  // namespace voxtrel
