#pragma once
// The process settings of the download layer, read once at start-up by the program and passed
// down: hub address, access token, proxies and the home folders of the caches.

#include <filesystem>
#include <optional>
#include <string>

namespace voxtrel {

struct DownloadEnvironment {
  std::optional<std::string> registryURL;       // "REGISTRY_URL"
  std::optional<std::string> modelRegistryURL;  // "MODEL_REGISTRY_URL"
  // First set of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN".
  std::optional<std::string> huggingFaceToken;
  std::optional<std::string> httpsProxy;  // "https_proxy"
  std::optional<std::string> httpProxy;   // "http_proxy"
  std::optional<std::string> noProxy;     // "no_proxy": hosts reached without a proxy
  std::filesystem::path dataHome;         // "XDG_DATA_HOME", else home + ".local/share"
  std::filesystem::path home;             // "HOME"

  // Reads the variables above from the process environment.
  static DownloadEnvironment fromProcess();

  // dataHome + "VoxtrelAudio/Models": the default models root.
  std::filesystem::path defaultModelsDirectory() const;
  // home + ".cache/voxtrelaudio": the second cache that `clearAllCaches` empties.
  std::filesystem::path secondaryCacheDirectory() const;
};

}  // namespace voxtrel
