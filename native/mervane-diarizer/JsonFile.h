#pragma once
// The JSON input files of the diarizer (spans, reference voiceprints, cut points): whole-file
// reads that give nothing when the file is unreadable or not JSON.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace mervane::diarizer {

std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path);

// A JSON integer within the 64-bit signed range; numbers with a fraction part are not integers.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

}  // namespace mervane::diarizer
