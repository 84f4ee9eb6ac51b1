#pragma once
// Strict base64 (standard alphabet, "=" padding) as the line protocols carry binary data: the
// text must be a whole number of padded four-character groups with no white space or other
// characters, or it does not decode. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

// The decoded bytes, or nothing when `text` is not strict base64.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

std::string encodeBase64(const void* bytes, std::size_t size);

}  // namespace mervane
