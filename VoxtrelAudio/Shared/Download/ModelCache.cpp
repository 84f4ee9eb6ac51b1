/*
 * Manages the model cache on disk through free functions over paths. A repository folder is kept
 * or wiped by comparing its revision marker with the wanted revision; missingNames and
 * isIncomplete tell what still has to be fetched. checkCompiledModelLayout inspects the leading
 * header bytes of a compiled model's files, read by leadingBytes and decoded by littleEndian.
 * safeDestination confines listed paths to the folder, and partialPath and validatorPath name the
 * side files of a resumable download.
 */
#include "VoxtrelAudio/Shared/Download/ModelCache.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "Common/TextTrim.h"

namespace voxtrel {

namespace fs = std::filesystem;

namespace {

// The compiled description's header: the model kind (an ML program) at 0, the length of the
// description at 0x4B, the description itself from 0x53.
constexpr std::uint32_t kProgramModelKind = 502;
// Offsets into coremldata.bin; the 8-byte length at kDescriptionLengthAt ends where the
// description begins.
constexpr std::size_t kDescriptionLengthAt = 0x4B;
constexpr std::size_t kDescriptionStart = 0x53;
// The weight file's 64-byte header holds the blob count and the format version (2).
constexpr std::size_t kWeightHeaderBytes = 64;
// Compared with the little-endian 32-bit value at offset 4 of weight.bin.
constexpr std::uint32_t kWeightFileVersion = 2;

// Returns at most count bytes; a shorter or unreadable file gives fewer, an absent file none, and
// callers check the length before decoding.
std::string leadingBytes(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return bytes;
}

// Builds the value from the highest byte down, so bytes 01 02 00 00 at offset give 0x0201. The
// caller must ensure offset plus sizeof(Value) is within bytes.
template <typename Value>
Value littleEndian(const std::string& bytes, std::size_t offset) {
  Value value = 0;
  for (std::size_t i = sizeof(Value); i-- > 0;) {
    value = static_cast<Value>(value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// Compares path components, so "/a/b" contains "/a/b/c" but not "/a/bc"; empty components of the
// folder, such as the one a trailing slash leaves, are skipped.
bool isWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) {
      continue;
    }
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A missing or unreadable marker gives nothing; surrounding whitespace, such as a trailing
// newline, is trimmed.
std::optional<std::string> readRevisionMarker(const fs::path& folder) {
  std::ifstream in(folder / kRevisionMarkerName);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::string(mervane::trimWhitespace(text.str()));
}

bool isCacheCurrent(const fs::path& folder, std::string_view revision) {
  const auto marker = readRevisionMarker(folder);
  // With no marker, only "main" counts as current: a folder marked "abc" is stale for "main", an
  // unmarked folder is stale for "abc".
  return marker ? *marker == revision : revision == "main";
}

void prepareRepositoryFolder(const fs::path& folder, std::string_view revision) {
  if (!isCacheCurrent(folder, revision)) {
    // A folder from another revision is deleted whole before being refilled.
    fs::remove_all(folder);
  }
  fs::create_directories(folder);
  // "main" writes no marker, matching isCacheCurrent's reading of an absent marker as "main".
  if (revision != "main") {
    std::ofstream out(folder / kRevisionMarkerName, std::ios::trunc);
    out << revision;
    if (!out.flush()) {
      throw fs::filesystem_error("cannot write the revision marker", folder / kRevisionMarkerName,
                                 std::make_error_code(std::errc::io_error));
    }
  }
}

std::vector<std::string> missingNames(const fs::path& folder, const std::set<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    std::error_code error;
    // An existence check that errors counts the name as missing; the result follows the set's
    // sorted order.
    if (!fs::exists(folder / name, error)) {
      missing.push_back(name);
    }
  }
  return missing;
}

bool isIncomplete(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  std::error_code error;
  if (!name.ends_with(".mlmodelc")) {
    return !fs::exists(path, error);
  }
  // A compiled model counts as complete only as a directory holding coremldata.bin and no
  // ".partial" file at any depth; an error while walking it also counts as incomplete.
  if (!fs::is_directory(path, error) || !fs::exists(path / "coremldata.bin", error)) {
    return true;
  }
  for (auto it = fs::recursive_directory_iterator(path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".partial") {
      return true;
    }
  }
  return static_cast<bool>(error);
}

void checkCompiledModelLayout(const fs::path& modelPath, const std::string& name) {
  std::error_code error;
  if (!fs::is_directory(modelPath, error)) {
    throw ModelLayoutError("Model path is not a directory: " + modelPath.string());
  }
  if (!fs::exists(modelPath / "coremldata.bin", error)) {
    throw ModelLayoutError("Missing coremldata.bin in model: " + name);
  }
  // The runtime reads neither file when the program does not need it, so a damaged copy would
  // otherwise load as if whole.
  const std::string description = leadingBytes(modelPath / "coremldata.bin", kDescriptionStart);
  // The description length must fit in the file past its start: for a 200-byte file, at most 200 -
  // 0x53 = 117.
  const auto size = fs::file_size(modelPath / "coremldata.bin", error);
  if (error || description.size() < kDescriptionStart ||
      littleEndian<std::uint32_t>(description, 0) != kProgramModelKind ||
      littleEndian<std::uint64_t>(description, kDescriptionLengthAt) > size - kDescriptionStart) {
    throw ModelLayoutError("Damaged coremldata.bin in model: " + name);
  }
  const fs::path weights = modelPath / "weights" / "weight.bin";
  // The weight file is optional; only when present must its 64-byte header show the expected
  // version.
  if (fs::exists(weights, error)) {
    const std::string header = leadingBytes(weights, kWeightHeaderBytes);
    if (header.size() < kWeightHeaderBytes ||
        littleEndian<std::uint32_t>(header, 4) != kWeightFileVersion) {
      throw ModelLayoutError("Damaged weights/weight.bin in model: " + name);
    }
  }
}

std::optional<fs::path> safeDestination(const fs::path& folder, std::string_view relativePath) {
  // An embedded NUL would cut the path short at the system layer.
  if (relativePath.empty() || relativePath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path relative(relativePath);
  if (relative.is_absolute() || relative.has_root_path()) {
    return std::nullopt;
  }
  // Lexical ".." components are refused before anything touches the disk.
  for (const auto& part : relative) {
    if (part == "..") {
      return std::nullopt;
    }
  }
  const fs::path destination = folder / relative;
  std::error_code error;
  // weakly_canonical resolves links in the existing part of the path, so a link inside the folder
  // that points elsewhere is caught; a path resolving to the folder itself, such as ".", is
  // refused too.
  const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(destination, error);
  if (error || !isWithin(resolved, resolvedFolder) || resolved == resolvedFolder) {
    return std::nullopt;
  }
  // The unresolved path is returned, still below the caller's folder as written.
  return destination;
}

fs::path partialPath(const fs::path& destination) {
  // The suffix is added to the whole name: "model.bin" becomes "model.bin.partial".
  return fs::path(destination.string() + ".partial");
}

fs::path validatorPath(const fs::path& destination) {
  // "model.bin" becomes "model.bin.partial.validator", next to its partial file.
  return fs::path(destination.string() + ".partial.validator");
}

}  // namespace voxtrel
