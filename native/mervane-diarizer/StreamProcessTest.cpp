// Runs the real MervaneDiarizer in its live mode against the local hub serving the engines' test
// networks, with a private model cache, feeding raw float audio on standard input and reading the
// events it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Common/Testing/ChildProcess.h"
#include "LiveMachine.h"
#include "LiveSpeed.h"
#include "StreamTestSupport.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace {

namespace fs = std::filesystem;
using mervane::testing::ChildProcess;
using mervane::testing::ProcessResult;
using nlohmann::json;
using namespace mervane::diarizer::testing;

// Model loading and the engines run slowly under a loaded machine; these only bound a hang.
constexpr auto kLineDeadline = std::chrono::seconds(120);
// Bounds a whole run after its input is written; kLineDeadline bounds a single readLine.
constexpr auto kRunDeadline = std::chrono::seconds(300);

// The test embedding network's voiceprint is the pattern twice over, so a 128-value pattern gives
// 256 expected values.
std::vector<float> embeddingOf(const std::vector<float>& pattern) {
  auto twice = pattern;
  twice.insert(twice.end(), pattern.begin(), pattern.end());
  return twice;
}

void expectNear(const std::vector<float>& expected, const json& actual) {
  ASSERT_TRUE(actual.is_array()) << actual.dump();
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Tolerant enough for reduced-precision products when the units allow them.
    ASSERT_NEAR(expected[k], actual[k].get<float>(), 1e-2f * std::abs(expected[k]) + 1e-4f)
        << "value " << k;
  }
}

std::vector<float> concat(std::vector<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Each output line is one JSON event; a line that is not JSON makes json::parse throw and fails
// the test, and empty output gives no events.
std::vector<json> eventsOf(const std::string& out) {
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    events.push_back(json::parse(line));
  }
  return events;
}

// at throws on an event without "type", which fails the test instead of skipping the event.
std::vector<json> eventsOfType(const std::vector<json>& events, const std::string& type) {
  std::vector<json> matching;
  for (const auto& event : events) {
    if (event.at("type") == type) {
      matching.push_back(event);
    }
  }
  return matching;
}

class StreamProcessTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with all three engines on a
  // fresh local hub.
  StreamProcessTest() { serveLiveEngines(fixture); }

  fs::path repository(voxtrel::Repo repo) const { return hubRepository(fixture, repo); }

  // The program path and "--stream" go before the caller's arguments; the hub address and a
  // private data folder and home under scratch keep downloads in scratch/data, where cached looks.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), MERVANE_DIARIZER_PATH);
    arguments.insert(arguments.begin() + 1, "--stream");
    return std::make_unique<ChildProcess>(
        arguments,
        std::map<std::string, std::string>{{"REGISTRY_URL", fixture.hub().baseURL()},
                                           {"XDG_DATA_HOME", (fixture.scratch() / "data").string()},
                                           {"HOME", (fixture.scratch() / "home").string()}});
  }

  // Every sample is written at once, then the run is waited on with kRunDeadline.
  ProcessResult run(const std::vector<std::string>& arguments,
                    const std::vector<float>& samples) const {
    const auto child = start(arguments);
    child->write(rawFloats(samples));
    return child->finish(kRunDeadline);
  }

  // A model folder of that name was fetched into the private cache.
  bool cached(const std::string& modelFolder) const {
    // Matches by file name at any depth; the iterator throws if scratch/data does not exist.
    for (const auto& entry : fs::recursive_directory_iterator(fixture.scratch() / "data")) {
      if (entry.path().filename() == modelFolder) {
        return true;
      }
    }
    return false;
  }

  // Mutable so the const helpers can call the fixture's hub and scratch accessors.
  mutable voxtrel::testing::LocalHubFixture fixture;
};

TEST_F(StreamProcessTest, ClosedInputGivesReadyAnEmptySnapshotAndDoneForEveryEngine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string engineJson;  // as written, the slash escaped
    std::string diagnostic;
    std::string fetchedModel;  // a file the engine fetched into the cache
  };
  // The --preset given with LS-EEND does not reach its label, which stays "lseend".
  const Case cases[] = {
      {{}, "nemotron\\/low", "nemotron/low speakers=8", "Nemotron3Diarizer_low.mlmodelc"},
      {{"--preset", "Fast128"},
       "nemotron\\/fast128",
       "nemotron/fast128 speakers=8",
       "Nemotron3Diarizer_fast128.mlmodelc"},
      // An unknown preset runs "low", and the label says so.
      {{"--preset", "Nope"},
       "nemotron\\/low",
       "nemotron/low speakers=8",
       "Nemotron3Diarizer_low.mlmodelc"},
      {{"--engine", "LSEEND", "--preset", "fast128"},
       "lseend",
       "lseend speakers=4",
       "ls_eend_dih3_100ms.mlmodelc"},
      {{"--engine", "sortformer"},
       "sortformer",
       "sortformer speakers=4",
       "SortformerNvidiaLow_v2.1.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineJson);
    // Clearing the cache per case makes cached prove that this run fetched the model, not an
    // earlier case.
    fs::remove_all(fixture.scratch() / "data");
    const auto result = run(c.arguments, {});
    EXPECT_EQ(0, result.exitCode);
    // With no audio, the whole output is ready, one empty snapshot and done, in that order.
    EXPECT_EQ("{\"type\":\"ready\",\"engine\":\"" + c.engineJson +
                  "\"}\n{\"type\":\"snapshot\",\"segments\":[]}\n{\"type\":\"done\"}\n",
              result.out);
    EXPECT_NE(std::string::npos, result.err.find("[diarizer] live engine: " + c.diagnostic + "\n"))
        << result.err;
    EXPECT_TRUE(cached(c.fetchedModel));
  }
}

TEST_F(StreamProcessTest, TheFinalSnapshotIsWrittenAsRttmWhenTheInputEnds) {
  const auto rttm = fixture.scratch() / "live session.rttm";
  // The space in "live session.rttm" becomes an underscore in the file id each RTTM line begins
  // with.
  const auto result = run({"--engine", "sortformer", "--rttm", rttm.string()}, noise(6));
  EXPECT_EQ(0, result.exitCode) << result.err;
  // The last snapshot before "done" holds the session's final turns.
  const auto events = eventsOf(result.out);
  ASSERT_GE(events.size(), 3u);
  // The last event is "done", so the one before it is the final snapshot.
  const auto& snapshot = events[events.size() - 2];
  ASSERT_EQ("snapshot", snapshot.value("type", ""));
  std::ifstream in(rttm);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_EQ(0u, line.find("SPEAKER live_session 1 ")) << line;
  }
  // One RTTM line per segment of the final snapshot, and at least one, since six seconds of noise
  // yield speech.
  EXPECT_EQ(snapshot.at("segments").size(), count);
  EXPECT_GT(count, 0u);
}

TEST_F(StreamProcessTest, WritesCutInsideASampleAreFedOnceTheSampleIsWhole) {
  const auto child = start({"--engine", "sortformer"});
  ASSERT_EQ("{\"type\":\"ready\",\"engine\":\"sortformer\"}", child->readLine(kLineDeadline));
  const auto bytes = rawFloats({0.25f, -0.25f});

  // Two samples make 8 bytes: 3, then 3 more complete the first sample, then single bytes 7 and 8
  // complete the second.
  child->write(bytes.substr(0, 3));
  // Nothing can come out before a whole sample is there: a short wait only risks missing a fault.
  EXPECT_EQ(std::nullopt, child->readLine(std::chrono::milliseconds(300)));
  child->write(bytes.substr(3, 3));
  // Six bytes hold one sample; its feed is the first, so a snapshot follows at once.
  EXPECT_EQ("{\"type\":\"snapshot\",\"segments\":[]}", child->readLine(kLineDeadline));

  // Two seconds leave room past the one-second wait between ticks that the later snapshot depends
  // on.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  child->write(bytes.substr(6, 1));
  EXPECT_EQ(std::nullopt, child->readLine(std::chrono::milliseconds(300)));
  // The eighth byte completes the second sample: fed, and a second has passed since the last tick.
  child->write(bytes.substr(7, 1));
  EXPECT_EQ("{\"type\":\"snapshot\",\"segments\":[]}", child->readLine(kLineDeadline));

  const auto result = child->finish(kRunDeadline);
  EXPECT_EQ(0, result.exitCode);
  // Lines already taken by readLine are not in result.out, so only the final snapshot and done
  // remain.
  EXPECT_EQ("{\"type\":\"snapshot\",\"segments\":[]}\n{\"type\":\"done\"}\n", result.out);
}

TEST_F(StreamProcessTest, ARecordedSpeedChoosesThePresetThatKeepsUpAndTheLabelNamesIt) {
  const auto folder = fixture.scratch() / "user-models";
  // The test bundles for both presets are written to a local folder that --nemotron-models points
  // at.
  for (const auto& config : {voxtrel::Nemotron3Config::low(), voxtrel::Nemotron3Config::fast()}) {
    voxtrel::testing::writeNemotron3Bundle(config, folder);
  }
  // The child runs on the CPUs this test may use, capped to one thread.
  const auto machine = mervane::diarizer::LiveMachine::make(
      "1", 1, mervane::diarizer::LiveMachine::fromProcess().cpuIdentity);
  struct Case {
    double low;
    double fast;
    std::string label;
    std::string line;
  };
  // Above 1x a preset does not keep up: low at 2.0 gives way to fast at 0.5 and a diagnostic line;
  // low at 0.8 keeps up, so it stays and no preset line is written.
  const Case cases[] = {
      {2.0, 0.5, "nemotron/fast",
       "[diarizer] Nemotron 3 preset low runs at 2.00x real time on 1 thread; using fast (0.50x)"},
      {0.8, 0.1, "nemotron/low", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the records file keeps the previous case's speeds from being read.
    fs::remove(folder / mervane::diarizer::LiveSpeedRecords::kFileName);
    mervane::diarizer::LiveSpeedRecords records(folder);
    records.record("low", machine, c.low);
    records.record("fast", machine, c.fast);
    auto environment = diarizerEnvironment(fixture);
    // The child then uses the same one-thread count the records were written for.
    environment["MERVANE_LIVE_THREADS"] = "1";
    ChildProcess child({MERVANE_DIARIZER_PATH, "--stream", "--nemotron-models", folder.string()},
                       environment);
    child.write(rawFloats(voice(2.0)));
    const auto result = child.finish(kRunDeadline);
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ((json{{"type", "ready"}, {"engine", c.label}}), eventsOf(result.out).front());
    EXPECT_NE(std::string::npos, result.err.find("[diarizer] live engine: " + c.label + " "))
        << result.err;
    // The preset line appears exactly when the case expects a change of preset.
    EXPECT_EQ(!c.line.empty(),
              result.err.find("[diarizer] Nemotron 3 preset ") != std::string::npos)
        << result.err;
    if (!c.line.empty()) {
      EXPECT_NE(std::string::npos, result.err.find(c.line + "\n")) << result.err;
    }
  }
}

TEST_F(StreamProcessTest, ANemotronLoadFailureFallsBackToSortformerWithoutVerification) {
  // Loud noise fills every Nemotron 3 slot at once, so verification starts within the first second.
  const auto audio = concat({noise(3.0), silence(1.0), noise(3.0)});
  const std::vector<std::string> arguments = {"--verify-debug"};
  // The voiceprint networks let the voiceprinter load, so only the engine decides whether
  // verification runs.
  voxtrel::testing::serveVoiceprintNetworks(fixture);

  const auto nemotron = run(arguments, audio);
  ASSERT_EQ(0, nemotron.exitCode) << nemotron.err;
  EXPECT_EQ("nemotron/low", eventsOf(nemotron.out).front().at("engine"));
  EXPECT_NE(std::string::npos, nemotron.err.find("[verify] saturated at ")) << nemotron.err;
  EXPECT_NE(std::string::npos, nemotron.err.find("[verify] slot ")) << nemotron.err;

  // Removing the Nemotron 3 repository from the hub and the cache makes the second load fail.
  fs::remove_all(repository(voxtrel::Repo::nemotron3Diarization));
  fs::remove_all(fixture.scratch() / "data");
  const auto fallback = run(arguments, audio);
  ASSERT_EQ(0, fallback.exitCode) << fallback.err;
  const auto events = eventsOf(fallback.out);
  EXPECT_EQ((json{{"type", "ready"}, {"engine", "sortformer"}}), events.front());
  const std::string line = "[diarizer] Nemotron 3 failed to load (";
  const auto at = fallback.err.find(line);
  ASSERT_NE(std::string::npos, at) << fallback.err;
  const auto end = fallback.err.find('\n', at);
  // The 19 characters before the line's end must be "); using Sortformer", closing the failure
  // line.
  EXPECT_EQ("); using Sortformer", fallback.err.substr(end - 19, 19));
  // The failure is logged before the fallback engine is reported.
  EXPECT_LT(at, fallback.err.find("[diarizer] live engine: sortformer speakers=4"));
  // --verify-debug was given, but under Sortformer no verification line is written.
  EXPECT_EQ(std::string::npos, fallback.err.find("[verify]")) << fallback.err;
  const auto last = eventsOfType(events, "snapshot").back();
  ASSERT_FALSE(last.at("segments").empty());
  for (const auto& segment : last.at("segments")) {
    EXPECT_NE("live-unverified", segment.at("speakerId"));
  }
}

TEST_F(StreamProcessTest, AFailedFeedIsReportedAndTheSessionGoesOn) {
  // A network that returns a single prediction row: every chunk the engine runs fails.
  auto options = voxtrel::testing::SortformerTestNetworkOptions::matching(
      voxtrel::SortformerConfig::balancedV2_1());
  const auto& config = options.config;
  // The setting is one less than the frames the model returns, the single row that the comment
  // above mentions.
  options.missingPredictionFrames =
      config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / config.subsamplingFactor - 1;
  serveSortformer(fixture, options);

  const auto child = start({"--engine", "sortformer"});
  ASSERT_TRUE(child->readLine(kLineDeadline));
  std::vector<json> errors;
  // Each of two 3 s writes must bring its own error; reading stops at the first error after each
  // write, and a deadline without one ends the loop early.
  for (int write = 0; write < 2; ++write) {
    child->write(rawFloats(noise(3.0)));
    for (auto line = child->readLine(kLineDeadline); line; line = child->readLine(kLineDeadline)) {
      const auto event = json::parse(*line);
      if (event.at("type") == "error") {
        errors.push_back(event);
        break;
      }
    }
  }
  const auto result = child->finish(kRunDeadline);

  EXPECT_EQ(0, result.exitCode);
  // The second write was read and fed after the first failure.
  ASSERT_EQ(2u, errors.size());
  for (const auto& error : errors) {
    // Every error text begins "process failed: ".
    EXPECT_EQ(0u, error.at("error").get<std::string>().find("process failed: ")) << error;
  }
  const auto events = eventsOf(result.out);
  ASSERT_GE(events.size(), 2u);
  // Even after failed feeds, the run ends with a final snapshot and done, and exit status 0.
  EXPECT_EQ("snapshot", events[events.size() - 2].at("type"));
  EXPECT_EQ((json{{"type", "done"}}), events.back());
}

TEST_F(StreamProcessTest, SamplesThatAreNotNumbersAreHeardAsSilence) {
  // At 16 kHz, samples 0 to 31999 are the first 2 s of noise and 32000 to 39999 the 0.5 s pause.
  auto clean = concat({noise(2.0), silence(0.5), noise(2.0), silence(1.0)});
  auto broken = clean;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Scattered inside the noise, and a whole stretch in the pause.
  for (std::size_t i = 0; i < 32000; i += 7) {
    // Every seventh sample cycles NaN, +inf, -inf (i = 0, 7, 14), and clean holds 0 there, so
    // matching output shows those samples were read as silence.
    broken[i] = (i / 7) % 3 == 0 ? nan : ((i / 7) % 3 == 1 ? inf : -inf);
    clean[i] = 0.0f;
  }
  for (std::size_t i = 32000; i < 40000; ++i) {
    broken[i] = i % 2 == 0 ? nan : -inf;
  }
  for (const char* engine : {"nemotron", "sortformer", "lseend"}) {
    SCOPED_TRACE(engine);
    const auto expected = run({"--engine", engine}, clean);
    const auto result = run({"--engine", engine}, broken);
    ASSERT_EQ(0, result.exitCode) << result.err;
    const auto events = eventsOf(result.out);
    EXPECT_TRUE(eventsOfType(events, "error").empty()) << result.out;
    // The first feed's snapshot and the final one, at least, each whole.
    EXPECT_GE(eventsOfType(events, "snapshot").size(), 2u);
    EXPECT_EQ((json{{"type", "done"}}), events.back());
    const auto last = eventsOfType(events, "snapshot").back();
    EXPECT_FALSE(last.at("segments").empty());
    // The final snapshot from the broken audio must equal the one from the clean audio exactly.
    EXPECT_EQ(eventsOfType(eventsOf(expected.out), "snapshot").back(), last);
  }
}

TEST_F(StreamProcessTest, SlotVoiceprintsAreReportedOnceEnoughTrustedSpeechIsGathered) {
  struct Case {
    bool voiceprintNetworks;
    double seconds;
    std::vector<std::string> expectedSlots;
  };
  // The test network hears the voice in slots 1 and 3; a slot needs 3 s of its speech.
  const Case cases[] = {
      {false, 8.0, {}},
      {true, 2.5, {}},
      {true, 8.0, {"live-1", "live-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.voiceprintNetworks << " " << c.seconds);
    if (c.voiceprintNetworks) {
      voxtrel::testing::serveVoiceprintNetworks(fixture);
    }
    const auto result = run({"--engine", "sortformer"}, voice(c.seconds));
    ASSERT_EQ(0, result.exitCode) << result.err;
    const auto events = eventsOf(result.out);
    std::vector<std::string> slots;
    std::size_t lastEmbedding = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].at("type") == "embedding") {
        slots.push_back(events[i].at("speakerId"));
        // Every embedding reported must be the voice pattern twice over, within expectNear's
        // tolerance.
        expectNear(embeddingOf(voicePattern()), events[i].at("embedding"));
        lastEmbedding = i;
      }
    }
    // Sorting and dropping repeats compares the set of slots, whatever order and however often
    // they came.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    EXPECT_EQ(c.expectedSlots, slots);
    if (!slots.empty()) {
      // A tick writes its embeddings before its snapshot.
      EXPECT_EQ("snapshot", events.at(lastEmbedding + 1).at("type"));
    }
  }
}

TEST_F(StreamProcessTest, NoTurnEndsAfterTheAudioReceivedWhateverThePadding) {
  // The padding is held to 5 s; the trailing turn still reaches past the 3 s sent.
  for (const char* engine : {"nemotron", "sortformer"}) {
    SCOPED_TRACE(engine);
    // 1e30 is far outside the allowed range, so the clamp to 5 s is what is tested.
    const auto result = run({"--engine", engine, "--pad-offset", "1e30"}, noise(3.0));
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find("[diarizer] --pad-offset 1e30 is outside 0 to 5; using 5\n"))
        << result.err;
    const auto snapshots = eventsOfType(eventsOf(result.out), "snapshot");
    ASSERT_FALSE(snapshots.empty());
    ASSERT_FALSE(snapshots.back().at("segments").empty()) << result.out;
    for (const auto& snapshot : snapshots) {
      for (const auto& segment : snapshot.at("segments")) {
        EXPECT_LE(segment.at("endMs").get<std::int64_t>(), 3000) << snapshot.dump();
      }
    }
    // The last turn ends exactly at 3000 ms, the length of the noise sent.
    EXPECT_EQ(3000, snapshots.back().at("segments").back().at("endMs"));
  }
}

}  // namespace
