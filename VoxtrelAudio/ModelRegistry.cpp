/*
 * Builds the download and listing URLs for the model repositories. `make` picks the base address.
 * `mapRepoPath` and `mapRevision` rewrite a repository path through the prefix-keyed override
 * maps. `resolveModel` and `apiModels` join the pieces and pass the text to `checkedURL`.
 * `checkedURL` throws `ModelRegistryError` with case `invalidURL` unless libcurl parses the text
 * as an http or https URL. The override maps are re-sorted on every lookup, so the registry keeps
 * no derived state and a caller may edit the maps between calls.
 */
#include "VoxtrelAudio/ModelRegistry.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace voxtrel {

namespace {

using Override = std::pair<std::string, std::string>;

// Keys longest first; equal lengths keep the map's order.
std::vector<Override> longestFirst(const std::map<std::string, std::string>& overrides) {
  // The pairs are copied out of the map, and `stable_sort` keeps the map's key order among keys of
  // equal length. Two different keys of equal length can never both be a prefix of the same
  // repository, so that tie order never changes a result.
  std::vector<Override> ordered(overrides.begin(), overrides.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const Override& a, const Override& b) {
    return a.first.size() > b.first.size();
  });
  return ordered;
}

// True only when the key ends on a path-segment boundary of `repo`. "Org/a" extends "Org" because
// the next character is '/', but "Org-x/a" does not. An equal string is not an extension, because
// the sizes must differ.
bool extends(std::string_view repo, std::string_view key) {
  return repo.size() > key.size() && repo.starts_with(key) && repo[key.size()] == '/';
}

std::string checkedURL(std::string text) {
  // The handle is freed on both the throw and the return paths. A null handle from `curl_url()` is
  // reported as invalid text, the same as a parse failure.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw ModelRegistryError(ModelRegistryErrorCase::invalidURL, {text});
  }
  char* scheme = nullptr;
  // A parsed URL whose scheme cannot be read, or whose scheme is anything but http or https (for
  // example ftp), is refused like unparsable text. On success the input text is returned as given.
  const bool web = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                   (std::string_view(scheme) == "https" || std::string_view(scheme) == "http");
  curl_free(scheme);
  if (!web) {
    throw ModelRegistryError(ModelRegistryErrorCase::invalidURL, {text});
  }
  return text;
}

}  // namespace

// With a single enumerator, the return after the switch only serves values outside the
// enumeration.
std::string_view caseName(ModelRegistryErrorCase code) {
  switch (code) {
    case ModelRegistryErrorCase::invalidURL:
      return "invalidURL";
  }
  return "invalidURL";
}

std::string describe(ModelRegistryErrorCase code, const mervane::ErrorValues& values) {
  switch (code) {
    case ModelRegistryErrorCase::invalidURL:
      // The message carries the first stored value, which is the whole joined URL text, for
      // example "Invalid URL construction: not a url/api/models/Org/a/tree/main".
      return "Invalid URL construction: " + mervane::textAt(values, 0);
  }
  return {};
}

ModelRegistry ModelRegistry::make(const std::optional<std::string>& hostBaseURL,
                                  const DownloadEnvironment& environment) {
  ModelRegistry registry;
  // A host value that is present but empty is still taken as is. When no source is set, `baseURL`
  // keeps its default initializer.
  if (hostBaseURL) {
    registry.baseURL = *hostBaseURL;
  } else if (environment.registryURL) {
    registry.baseURL = *environment.registryURL;
  } else if (environment.modelRegistryURL) {
    registry.baseURL = *environment.modelRegistryURL;
  }
  return registry;
}

std::string ModelRegistry::mapRepoPath(std::string_view repo) const {
  // Worked example: with {"Org": "Mirror", "Org/ls-eend": "Other/ls"} and
  // "Org/ls-eend/optimized/ami", the longer key is tried first. It is extended, so the result is
  // "Other/ls" + "/optimized/ami"; the rest keeps its leading '/'. With no match, the repository
  // comes back unchanged.
  for (const auto& [key, value] : longestFirst(repoOverrides)) {
    if (repo == key) {
      return value;
    }
    if (extends(repo, key)) {
      return value + std::string(repo.substr(key.size()));
    }
  }
  return std::string(repo);
}

std::string ModelRegistry::mapRevision(std::string_view repo,
                                       std::string_view defaultRevision) const {
  for (const auto& [key, value] : longestFirst(revisionOverrides)) {
    // Unlike `mapRepoPath`, the rest of the path is dropped. The first match in longest-first
    // order wins, so "Org/ls-eend/..." gets the "Org/ls-eend" revision rather than the "Org" one.
    if (repo == key || extends(repo, key)) {
      return value;
    }
  }
  return std::string(defaultRevision);
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path,
                                        std::string_view revision) const {
  // Only the repository goes through the overrides. The revision and the file path are inserted
  // verbatim, with no escaping.
  return checkedURL(baseURL + "/" + mapRepoPath(repo) + "/resolve/" + std::string(revision) + "/" +
                    std::string(path));
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) const {
  return checkedURL(baseURL + "/api/models/" + mapRepoPath(repo) + "/" + std::string(path));
}

}  // namespace voxtrel
