/*
 * Formats numbers as text: shortest round-trip text through std::to_chars, fixed decimals through
 * snprintf, and a count of each distinct value, in ascending order of value.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <map>

namespace voxtrel {

std::string shortestText(double value) {
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string shortestText(float value) {
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string fixedText(double value, int decimals) {
  std::array<char, 64> buffer{};
  // snprintf returns the full length needed even when the 64-byte buffer is too small.
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  if (length < 0) {
    return {};
  }
  if (static_cast<std::size_t>(length) < buffer.size()) {
    return std::string(buffer.data(), static_cast<std::size_t>(length));
  }
  // Large values such as 1e300 with 3 decimals do not fit, so the text is formatted again into a
  // string of the exact size, plus room for the terminator that is then dropped.
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%.*f", decimals, value);
  large.resize(static_cast<std::size_t>(length));
  return large;
}

std::string histogramText(const std::vector<int>& values) {
  // std::map keeps the keys sorted, so {2, 1, 2} prints as "[1: 1, 2: 2]".
  std::map<int, int> counts;
  for (const int value : values) {
    ++counts[value];
  }
  std::string text = "[";
  for (const auto& [value, count] : counts) {
    text += (text.size() > 1 ? ", " : "") + std::to_string(value) + ": " + std::to_string(count);
  }
  return text + "]";
}

}  // namespace voxtrel
