/*
 * Checks decoding against known pairs and a list of rejected texts, and checks that encoding
 * prefixes of every byte value reads back unchanged. `decodedText` turns decoded bytes into a
 * string, so results compare directly with the expected text.
 */
#include "Common/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mervane::decodeBase64;
using mervane::encodeBase64;

// An absent decoding stays absent, so a rejection compares unequal to any expected string.
std::optional<std::string> decodedText(std::string_view text) {
  auto bytes = decodeBase64(text);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64Test, DecodesPaddedGroups) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // "+/+/" uses the two alphabet entries after the digits, 62 and 63, whose bits regroup into the
  // bytes 0xFB 0xFF 0xBF.
  const Case cases[] = {
      {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.bytes), decodedText(c.text)) << c.text;
  }
}

TEST(Base64Test, RejectsAnythingButStrictBase64) {
  const std::string_view rejected[] = {
      "Zg",        // unpadded
      "Zg=",       // short padding
      "Z===",      // three pad characters
      "Zg==Zg==",  // padding inside the text
      "Zm9v\n",    // line feed
      " Zm9v",     // white space
      "Zm-v",      // URL-safe alphabet
      "Zm9\xc3",   // not ASCII
      "====",
  };
  for (const auto text : rejected) {
    EXPECT_FALSE(decodeBase64(text).has_value()) << text;
  }
}

TEST(Base64Test, EncodingReadsBack) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  // Lengths 0, 37, 74, 111, 148, 185 and 222 leave remainders 0, 1, 2, 0, 1, 2, 0 when divided by
  // 3, so every padding case is covered.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    const std::string text = encodeBase64(part.data(), part.size());
    EXPECT_EQ(0u, text.size() % 4);
    EXPECT_EQ(part, decodedText(text)) << length;
  }
  // Four bytes end with a one-byte group, which needs two pad characters.
  EXPECT_EQ("Zm9vYg==", encodeBase64("foob", 4));
}

}  // namespace
