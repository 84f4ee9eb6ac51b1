#pragma once
// One command line of the bridge's standard input, and the audio an "append-audio" carries.
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::speech {

struct IncomingCommand {
  std::string type;
  std::optional<std::string> audioBase64;
  // Accepted and not used: audio is always 16 kHz.
  std::optional<double> sampleRate;

  bool operator==(const IncomingCommand&) const = default;
};

// A JSON object with a string "type" and, when present and not null, a string "audioBase64"
// and a number "sampleRate"; other keys are ignored. Nothing for any other line.
std::optional<IncomingCommand> decodeCommand(std::string_view line);

// Little-endian 32-bit float samples from strict base64; trailing bytes short of a whole sample
// are ignored. Nothing when the text is not base64 or holds less than one sample.
std::optional<std::vector<float>> decodeAudio(std::string_view audioBase64);

// `text` without leading and trailing white space and line breaks.
std::string_view trimmed(std::string_view text);

}  // namespace mervane::speech
