#pragma once
// The JSON input files of the diarizer (spans, reference voiceprints, cut points): whole-file
// reads of at most `kJsonFileMaxBytes`, so that a device or a runaway file is refused before it
// fills memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace mervane::diarizer {

// Far above any spans, references or cut points a host writes (thousands of voiceprints).
inline constexpr std::size_t kJsonFileMaxBytes = std::size_t{8} << 20;

// Why a JSON file cannot be used; the text names the file.
class JsonFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonFileError when the file cannot be read, holds more than `kJsonFileMaxBytes` or is
// not JSON.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// A JSON integer within the 64-bit signed range; numbers with a fraction part are not integers.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

}  // namespace mervane::diarizer
