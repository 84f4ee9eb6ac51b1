/*
 * Test helpers that drive the speech analyzer from outside. synthesize writes speech to a
 * temporary folder with flite, converts it with sox into raw 16 kHz mono 32-bit floats and removes
 * the folder. audioBase64 and appendAudio turn those samples into "append-audio" commands.
 * BridgeClient writes one JSON command per line to the child's input, and next and until read its
 * events back one line at a time within a deadline.
 */
#include "SpeechTestSupport.h"

#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <filesystem>

#include "Common/Base64.h"
#include "SpeechModel.h"

namespace mervane::speech::testing {

namespace {

// emplace keeps an LC_ALL the caller already set, so en_US.UTF-8 is added only when the
// environment leaves the locale out.
std::map<std::string, std::string> withLocale(std::map<std::string, std::string> environment) {
  environment.emplace("LC_ALL", "en_US.UTF-8");
  return environment;
}

}  // namespace

bool defaultModelInstalled() {
  return modelForLocale(installedModels(kDefaultModelRoot), "en_US").has_value();
}

std::optional<std::vector<float>> synthesize(const std::string& text, const std::string& voice) {
  // mkdtemp needs a writable template ending in XXXXXX and replaces those characters in place, so
  // the string itself becomes the folder's path.
  std::string folder = (std::filesystem::temp_directory_path() / "speech-test-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return std::nullopt;
  }
  const std::string wav = folder + "/speech.wav";
  const auto spoken =
      mervane::testing::runProcess({"flite", "-voice", voice, "-t", text, "-o", wav});
  // Stays empty unless both flite and sox exit with status 0 and sox writes some bytes.
  std::optional<std::vector<float>> samples;
  if (spoken.exitCode == 0) {
    // The trailing "-" sends sox's output to standard output, where runProcess collects it in
    // raw.out.
    const auto raw = mervane::testing::runProcess({"sox", wav, "-t", "raw", "-r", "16000", "-c",
                                                   "1", "-e", "floating-point", "-b", "32", "-"});
    if (raw.exitCode == 0 && !raw.out.empty()) {
      // Integer division drops any trailing bytes that do not fill a whole float, and memcpy
      // copies only the whole ones.
      samples.emplace(raw.out.size() / sizeof(float));
      std::memcpy(samples->data(), raw.out.data(), samples->size() * sizeof(float));
    }
  }
  // Runs on every path past mkdtemp, so a failed synthesis leaves no temporary folder behind.
  std::filesystem::remove_all(folder);
  return samples;
}

std::vector<float> silence(double seconds) {
  // The sample count is truncated toward zero, so 0.5 seconds gives 8000 zero samples, the same 16
  // kHz rate synthesize produces.
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// Each float is 4 bytes, so 3 samples encode as 12 bytes, which is 16 base64 characters.
std::string audioBase64(std::span<const float> samples) {
  // Little-endian on every machine these programs run on, as the protocol's samples are.
  return encodeBase64(samples.data(), samples.size_bytes());
}

BridgeClient::BridgeClient(std::map<std::string, std::string> environment)
    : process_({MERVANE_SPEECH_ANALYZER_PATH}, withLocale(std::move(environment))) {}

void BridgeClient::send(const nlohmann::json& command) {
  sendLine(command.dump());
}

void BridgeClient::sendLine(const std::string& line) {
  process_.write(line + "\n");
}

void BridgeClient::appendAudio(std::span<const float> samples, std::size_t blockSamples,
                               std::optional<double> sampleRate) {
  // Each block is at most blockSamples long and the last takes what remains, so 10 samples in
  // blocks of 4 are sent as 4, 4 and 2.
  for (std::size_t offset = 0; offset < samples.size(); offset += blockSamples) {
    nlohmann::json command = {
        {"type", "append-audio"},
        {"audioBase64",
         audioBase64(samples.subspan(offset, std::min(blockSamples, samples.size() - offset)))}};
    // When sampleRate is not given, the command has no "sampleRate" member at all.
    if (sampleRate) {
      command["sampleRate"] = *sampleRate;
    }
    send(command);
  }
}

// Returns nothing when no line arrives within the timeout. A line that is not JSON makes
// nlohmann::json::parse throw.
std::optional<nlohmann::json> BridgeClient::next(std::chrono::milliseconds timeout) {
  const auto line = process_.readLine(timeout);
  if (!line) {
    return std::nullopt;
  }
  return nlohmann::json::parse(*line);
}

std::vector<nlohmann::json> BridgeClient::until(const std::string& type,
                                                std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so each read gets only the time that remains, not a fresh
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<nlohmann::json> events;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the remaining time is clamped to zero, so readLine is never
    // given a negative timeout.
    auto event = next(std::max(left, std::chrono::milliseconds(0)));
    if (!event) {
      return events;
    }
    events.push_back(std::move(*event));
    if (events.back().value("type", "") == type) {
      return events;
    }
  }
}

mervane::testing::ProcessResult BridgeClient::finish() {
  return process_.finish();
}

}  // namespace mervane::speech::testing
