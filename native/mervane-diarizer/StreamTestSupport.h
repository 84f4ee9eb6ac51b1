#pragma once
// Test and benchmark support for the live mode run as a process: the engines' test networks on a
// local hub, the environment that points the program at it, and audio as the host writes it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerTestNetwork.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace mervane::diarizer::testing {

// The hub's folder of a repository.
std::filesystem::path hubRepository(const voxtrel::testing::LocalHubFixture& fixture,
                                    voxtrel::Repo repo);

// The Sortformer bundle that `options.config` names.
void serveSortformer(const voxtrel::testing::LocalHubFixture& fixture,
                     const voxtrel::testing::SortformerTestNetworkOptions& options);

// Sortformer `balancedV2_1`, Nemotron 3 `low` and `fast128`, LS-EEND `dihard3` at 100 ms.
void serveLiveEngines(const voxtrel::testing::LocalHubFixture& fixture);

// The hub's address and a private model cache and home below the fixture's scratch folder.
std::map<std::string, std::string> diarizerEnvironment(voxtrel::testing::LocalHubFixture& fixture);

// Raw little-endian float32 bytes, as standard input takes them.
std::string rawFloats(const std::vector<float>& samples);

// A 128-sample square wave at 16 kHz: speech to the test networks; under the test embedding
// network its voiceprint is the pattern twice over.
const std::vector<float>& voicePattern();
std::vector<float> voice(double seconds);
// Loud white noise (amplitude 30) from a fixed seed: every Nemotron 3 test slot hears it.
std::vector<float> noise(double seconds);
std::vector<float> silence(double seconds);
// 20 s of meeting: voice, pause, loud noise (a second voice to Nemotron 3), pause, voice, pause.
std::vector<float> meetingCycle();

}  // namespace mervane::diarizer::testing
