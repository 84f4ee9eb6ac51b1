#pragma once
// Test support for the speech bridge: speech made with flite, and a client that drives the real
// MervaneSpeechAnalyzer binary over its pipes. Not thread-safe; one test drives one client.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common/Testing/ChildProcess.h"

namespace mervane::speech::testing {

// Where Debian installs the recogniser's US English model.
inline constexpr const char* kDefaultModelRoot = "/usr/share/pocketsphinx/model";
bool defaultModelInstalled();

// `text` spoken by flite (`voice`), as 16 kHz mono float samples; nothing when flite or sox is
// missing or fails.
std::optional<std::vector<float>> synthesize(const std::string& text,
                                             const std::string& voice = "kal16");
std::vector<float> silence(double seconds);

// The base64 text of the samples' little-endian bytes, as "append-audio" carries them.
std::string audioBase64(std::span<const float> samples);

class BridgeClient {
 public:
  // `environment` is added to the test's own; the locale is en_US unless it says otherwise.
  explicit BridgeClient(std::map<std::string, std::string> environment = {});

  void send(const nlohmann::json& command);
  void sendLine(const std::string& line);
  // Sends the samples in blocks of `blockSamples`, each its own "append-audio".
  void appendAudio(std::span<const float> samples, std::size_t blockSamples,
                   std::optional<double> sampleRate = std::nullopt);
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every event up to and including the first of `type`; the last one is of `type` unless the
  // deadline passed or the output ended.
  std::vector<nlohmann::json> until(const std::string& type,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  mervane::testing::ProcessResult finish();

 private:
  mervane::testing::ChildProcess process_;
};

}  // namespace mervane::speech::testing
