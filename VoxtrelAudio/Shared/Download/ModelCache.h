#pragma once
// The on-disk layout of the model cache: one folder per repository, the revision marker, partial
// downloads and their validators, and the checks of what a folder holds. Free functions over
// paths; thread-safe as far as the file system is.

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel {

inline constexpr std::string_view kRevisionMarkerName = ".voxtrelaudio-revision";

// A compiled model folder without the expected layout.
class ModelLayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The marker's trimmed text, if the folder has a readable marker.
std::optional<std::string> readRevisionMarker(const std::filesystem::path& folder);
// Current: the marker equals the revision, or there is no readable marker and the revision is
// "main".
bool isCacheCurrent(const std::filesystem::path& folder, std::string_view revision);
// Deletes a folder filled from another revision, creates it, and records a revision other than
// "main" in its marker.
void prepareRepositoryFolder(const std::filesystem::path& folder, std::string_view revision);

// Names (paths below the folder) that do not exist on disk, in order.
std::vector<std::string> missingNames(const std::filesystem::path& folder,
                                      const std::set<std::string>& names);

// A ".mlmodelc" name is incomplete when its layout check fails or a file inside has the
// extension "partial"; any other name when it is absent.
bool isIncomplete(const std::filesystem::path& folder, const std::string& name);

// Throws ModelLayoutError unless `modelPath` is a directory holding "coremldata.bin" with the
// header of an ML program whose description fits the file, and a "weights/weight.bin", when
// present, with a weight file header.
void checkCompiledModelLayout(const std::filesystem::path& modelPath, const std::string& name);

// The file a listed path goes to below `folder`, or nothing when the path is unsafe: empty,
// absolute, with a ".." component, or resolving outside the folder (through a link, say).
std::optional<std::filesystem::path> safeDestination(const std::filesystem::path& folder,
                                                     std::string_view relativePath);

// Unfinished bytes of a download and the validator that allows resuming them.
std::filesystem::path partialPath(const std::filesystem::path& destination);
std::filesystem::path validatorPath(const std::filesystem::path& destination);

}  // namespace voxtrel
