/*
 * Converts between bytes and strict base64 text. Decoding looks each character up in a 256-entry
 * table built at compile time from the alphabet. Every byte outside the alphabet, "=" included,
 * maps to a marker that rejects the text. Encoding packs up to three bytes into a 24-bit group and
 * emits four characters, padding short groups with "=".
 */
#include "Common/Base64.h"

#include <algorithm>
#include <array>

namespace mervane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// The table is indexed by the character's byte value, and each entry holds the character's
// position in the alphabet, 0 to 63.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // Padding may only close the last group, with one or two "=".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Looking two characters back is safe because a non-empty length that passed the size check is
    // at least 4. A third "=" is not counted as padding, so it stays in the data and fails as an
    // invalid character; that is how "Z===" and "====" are rejected.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t dataLength = text.size() - padding;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bitCount = 0;
  // Each character adds 6 bits, and whenever 8 or more are held the top 8 come out as a byte. For
  // "Zm8=" the three data characters bring the count to 6, then 12 (a byte out, 4 left), then 10
  // (a byte out, 2 left), giving the two bytes "fo". Older bits shifted past the top of the 32-bit
  // accumulator are never read again.
  for (std::size_t i = 0; i < dataLength; ++i) {
    const std::uint8_t sextet = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (sextet == kInvalid) {
      return std::nullopt;
    }
    bits = (bits << 6) | sextet;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> bitCount) & 0xFF));
    }
  }
  return bytes;
}

std::string encodeBase64(const void* bytes, std::size_t size) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    // The last group may hold one or two bytes, and the missing bytes stay zero in the group.
    const std::size_t count = std::min<std::size_t>(3, size - i);
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (count > 1) {
      group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    }
    if (count > 2) {
      group |= data[i + 2];
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of count bytes yields count + 1 characters and fills the rest with "=". The single
      // "b" ending "foob" therefore gives two characters and "==", which is "Yg==".
      text += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

}  // namespace mervane
