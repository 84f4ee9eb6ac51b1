/*
 * Percent-encodes a repository path one byte at a time for use in a request URL. Letters, digits,
 * "-", ".", "_", "~" and "/" pass through unchanged.
 */
#include "VoxtrelAudio/Shared/Download/UrlPath.h"

namespace voxtrel {

std::string encodeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      // High nibble, then low nibble, in upper-case hex. For example, "#" (0x23) becomes "%23",
      // and a multi-byte UTF-8 character becomes one "%XX" group per byte.
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

}  // namespace voxtrel
