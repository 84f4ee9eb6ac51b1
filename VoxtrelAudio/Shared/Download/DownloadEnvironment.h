#pragma once
// The process settings of the download layer, read once at start-up by the program and passed
// down: hub address, access token, proxies and the home folders of the caches.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace voxtrel {

// No folder for a cache: neither HOME nor XDG_DATA_HOME names one.
class CacheLocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DownloadEnvironment {
  std::optional<std::string> registryURL;       // "REGISTRY_URL"
  std::optional<std::string> modelRegistryURL;  // "MODEL_REGISTRY_URL"
  // First set of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN".
  std::optional<std::string> huggingFaceToken;
  std::optional<std::string> httpsProxy;  // "https_proxy"
  std::optional<std::string> httpProxy;   // "http_proxy"
  std::optional<std::string> noProxy;     // "no_proxy": hosts reached without a proxy
  // "XDG_DATA_HOME", else home + ".local/share"; empty when neither is set (absolute).
  std::filesystem::path dataHome;
  std::filesystem::path home;  // "HOME" when absolute, else empty

  // Reads the variables above from the process environment.
  static DownloadEnvironment fromProcess();

  // dataHome + "VoxtrelAudio/Models": the default models root. Throws CacheLocationError
  // without a data home, rather than using a folder below the file system's root.
  std::filesystem::path defaultModelsDirectory() const;
  // home + ".cache/voxtrelaudio": the second cache that `clearAllCaches` empties. Throws
  // CacheLocationError without a home.
  std::filesystem::path secondaryCacheDirectory() const;
};

}  // namespace voxtrel
