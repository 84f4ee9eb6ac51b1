#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"

#include <cstdlib>

namespace voxtrel {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

DownloadEnvironment DownloadEnvironment::fromProcess() {
  DownloadEnvironment environment;
  environment.registryURL = variable("REGISTRY_URL");
  environment.modelRegistryURL = variable("MODEL_REGISTRY_URL");
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if ((environment.huggingFaceToken = variable(name))) {
      break;
    }
  }
  environment.httpsProxy = variable("https_proxy");
  environment.httpProxy = variable("http_proxy");
  environment.noProxy = variable("no_proxy");
  environment.home = variable("HOME").value_or("/");
  const auto dataHome = variable("XDG_DATA_HOME");
  // Relative values are invalid for the XDG folders and are ignored.
  environment.dataHome = dataHome && std::filesystem::path(*dataHome).is_absolute()
                             ? std::filesystem::path(*dataHome)
                             : environment.home / ".local/share";
  return environment;
}

std::filesystem::path DownloadEnvironment::defaultModelsDirectory() const {
  return dataHome / "VoxtrelAudio" / "Models";
}

std::filesystem::path DownloadEnvironment::secondaryCacheDirectory() const {
  return home / ".cache" / "voxtrelaudio";
}

}  // namespace voxtrel
