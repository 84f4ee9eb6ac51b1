#pragma once
// Where the model repositories are fetched from: the hub's base address, repository and revision
// overrides, and the URLs of the listing and file requests. A plain value; thread-safe to read.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Common/ErrorText.h"
#include "VoxtrelAudio/Shared/Download/DownloadEnvironment.h"

namespace voxtrel {

enum class ModelRegistryErrorCase { invalidURL };
std::string_view caseName(ModelRegistryErrorCase code);
std::string describe(ModelRegistryErrorCase code, const mervane::ErrorValues& values);
using ModelRegistryError = mervane::ComponentError<ModelRegistryErrorCase>;

struct ModelRegistry {
  static constexpr std::string_view kPublicBaseURL = "https://huggingface.co";

  std::string baseURL = std::string(kPublicBaseURL);
  // Repository path prefix -> replacement, and repository path prefix -> revision.
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;

  // The host program's value if any, else "REGISTRY_URL", else "MODEL_REGISTRY_URL", else the
  // public hub.
  static ModelRegistry make(const std::optional<std::string>& hostBaseURL,
                            const DownloadEnvironment& environment);

  // Longest matching key first: an equal key gives its value; a key K that the repository
  // extends with "/" gives the value plus the rest of the path.
  std::string mapRepoPath(std::string_view repo) const;
  // Same matching; the value replaces the default revision.
  std::string mapRevision(std::string_view repo, std::string_view defaultRevision) const;

  // base + "/" + mapped repository + "/resolve/" + revision + "/" + path.
  std::string resolveModel(std::string_view repo, std::string_view path,
                           std::string_view revision) const;
  // base + "/api/models/" + mapped repository + "/" + path.
  std::string apiModels(std::string_view repo, std::string_view path) const;
};

}  // namespace voxtrel
