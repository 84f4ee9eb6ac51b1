/*
 * Builds what the live-mode process tests and benchmarks need: each engine's test network written
 * into the local hub's repository folders, the environment pointing the program at that hub and a
 * private cache, and fixed 16 kHz audio turned into the raw bytes standard input takes. The audio
 * helpers are deterministic, so two runs with the same arguments get the same input.
 */
#include "StreamTestSupport.h"

#include <bit>
#include <cstdint>

#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace mervane::diarizer::testing {

namespace {

// 16 kHz, truncated: 2.5 s gives 40000 samples.
std::size_t sampleCount(double seconds) {
  return static_cast<std::size_t>(seconds * 16000);
}

}  // namespace

std::filesystem::path hubRepository(const voxtrel::testing::LocalHubFixture& fixture,
                                    voxtrel::Repo repo) {
  return fixture.repositoryFolder(voxtrel::remotePath(repo));
}

void serveSortformer(const voxtrel::testing::LocalHubFixture& fixture,
                     const voxtrel::testing::SortformerTestNetworkOptions& options) {
  // The bundle folder name comes from the options' config, so the network lands where the program
  // fetches that config.
  voxtrel::testing::writeSortformerTestNetwork(
      hubRepository(fixture, voxtrel::Repo::sortformer) /
          *voxtrel::ModelNames::Sortformer::bundle(options.config),
      options);
}

void serveLiveEngines(const voxtrel::testing::LocalHubFixture& fixture) {
  serveSortformer(fixture, voxtrel::testing::SortformerTestNetworkOptions::matching(
                               voxtrel::SortformerConfig::balancedV2_1()));
  for (const auto& config :
       {voxtrel::Nemotron3Config::low(), voxtrel::Nemotron3Config::fast128()}) {
    // Both presets go into the same Nemotron 3 repository folder.
    voxtrel::testing::writeNemotron3HubRepository(
        config, hubRepository(fixture, voxtrel::Repo::nemotron3Diarization));
  }
  voxtrel::testing::writeLSEENDHubModel(hubRepository(fixture, voxtrel::Repo::lseendDihard3),
                                        voxtrel::ModelNames::LSEEND::Variant::dihard3,
                                        voxtrel::ModelNames::LSEEND::StepSize::step100ms);
}

std::map<std::string, std::string> diarizerEnvironment(voxtrel::testing::LocalHubFixture& fixture) {
  return {{"REGISTRY_URL", fixture.hub().baseURL()},
          {"XDG_DATA_HOME", (fixture.scratch() / "data").string()},
          {"HOME", (fixture.scratch() / "home").string()}};
}

// Four bytes per sample, lowest byte first: 0.25f has bits 0x3E800000 and becomes 00 00 80 3E.
std::string rawFloats(const std::vector<float>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 4);
  for (const float sample : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
  }
  return bytes;
}

const std::vector<float>& voicePattern() {
  // Built once on first call: 64 samples of 0.25 then 64 of -0.25, a 125 Hz square wave at 16 kHz.
  static const std::vector<float> pattern = [] {
    std::vector<float> p(128);
    for (std::size_t k = 0; k < p.size(); ++k) {
      p[k] = k < 64 ? 0.25f : -0.25f;
    }
    return p;
  }();
  return pattern;
}

std::vector<float> voice(double seconds) {
  return voxtrel::testing::periodicVoice(voicePattern(), seconds);
}

std::vector<float> noise(double seconds) {
  std::vector<float> samples(sampleCount(seconds));
  // A linear congruential step from the fixed seed 1, so every call yields the same noise.
  std::uint32_t state = 1;
  for (auto& sample : samples) {
    state = state * 1103515245u + 12345u;
    // Bits 8 to 23 give 0 to 65535, mapped to about -1 to 1 and scaled by 30: 0 gives -30 and
    // 32768 gives 0.
    sample = (static_cast<float>((state >> 8) & 0xffff) / 32768.0f - 1.0f) * 30.0f;
  }
  return samples;
}

std::vector<float> silence(double seconds) {
  return std::vector<float>(sampleCount(seconds), 0.0f);
}

// 4 + 1 + 3 + 2 + 5 + 5 = 20 s, 320000 samples.
std::vector<float> meetingCycle() {
  std::vector<float> cycle;
  for (const auto& part :
       {voice(4.0), silence(1.0), noise(3.0), silence(2.0), voice(5.0), silence(5.0)}) {
    cycle.insert(cycle.end(), part.begin(), part.end());
  }
  return cycle;
}

}  // namespace mervane::diarizer::testing
