/*
 * Decodes one command line with nlohmann::json, and turns base64 audio into float samples.
 * `decodeCommand` accepts only an object with a string "type", and rejects a present "audioBase64"
 * or "sampleRate" of the wrong JSON type.
 */
#include "IncomingCommand.h"

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "Common/Base64.h"

namespace mervane::speech {

namespace {

// A key whose value is null counts as absent, so `"audioBase64":null` leaves the optional empty
// instead of failing.
bool present(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

std::optional<IncomingCommand> decodeCommand(std::string_view line) {
  // With no callback and exceptions off, malformed JSON (trailing text, invalid UTF-8) yields a
  // discarded value instead of throwing.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  const auto type = json.find("type");
  if (type == json.end() || !type->is_string()) {
    return std::nullopt;
  }
  IncomingCommand command;
  command.type = type->get<std::string>();
  if (present(json, "audioBase64")) {
    const auto& audio = json.at("audioBase64");
    if (!audio.is_string()) {
      return std::nullopt;
    }
    command.audioBase64 = audio.get<std::string>();
  }
  if (present(json, "sampleRate")) {
    const auto& rate = json.at("sampleRate");
    if (!rate.is_number()) {
      return std::nullopt;
    }
    // `get<double>` also takes integers, so `16000` becomes 16000.0.
    command.sampleRate = rate.get<double>();
  }
  return command;
}

std::optional<std::vector<float>> decodeAudio(std::string_view audioBase64) {
  const auto bytes = decodeBase64(audioBase64);
  // Fewer than four decoded bytes cannot form one sample and give nothing.
  if (!bytes || bytes->size() < sizeof(float)) {
    return std::nullopt;
  }
  // Integer division drops a partial sample: 11 bytes give 2 samples.
  std::vector<float> samples(bytes->size() / sizeof(float));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint8_t* b = bytes->data() + i * sizeof(float);
    // The bytes are assembled explicitly as little-endian, so the result does not depend on the
    // host's byte order.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  // For " a b ", first is 1 and last is 3, so substr(1, 3) gives "a b".
  return text.substr(first, last - first + 1);
}

}  // namespace mervane::speech
