// Runs scripts/demo-hub and the real MervaneDiarizer against it, as a newcomer without internet
// would: the diarizer downloads the demonstration networks into a private cache, loads them and
// diarizes a short meeting of two espeak-ng voices (a lower and a higher one), from a file with
// each offline engine and streamed on its standard input with each live engine, and scores the
// default engines' turns against the meeting's reference.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Testing/ChildProcess.h"
#include "Common/Testing/ScratchFolder.h"
#include "tools/der-scorer/DiarizationErrorRate.h"

namespace {

namespace fs = std::filesystem;
using mervane::testing::ChildProcess;
using mervane::testing::runProcess;

// 16 kHz mono float samples of one sentence spoken by an espeak-ng voice.
std::vector<float> spoken(const fs::path& folder, const std::string& voice,
                          const std::string& text) {
  const fs::path wav = folder / (voice + ".wav");
  const fs::path raw = folder / (voice + ".f32");
  EXPECT_EQ(runProcess({"espeak-ng", "-v", voice, "-w", wav.string(), text}).exitCode, 0);
  EXPECT_EQ(runProcess({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b",
                        "32", "-t", "raw", raw.string()})
                .exitCode,
            0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples(static_cast<std::size_t>(fs::file_size(raw) / sizeof(float)));
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

struct Meeting {
  std::string audio;  // 16 kHz mono float32 samples
  std::vector<mervane::tools::SpeakerTurn> reference;
};

// Voice A, a second of silence, voice B, a second of silence, voice A again.
Meeting meeting(const fs::path& folder) {
  const auto a = spoken(folder, "en-us", "Good morning everyone, let us start with the numbers.");
  const auto b =
      spoken(folder, "en-us+f3", "Thanks. Revenue grew by twelve percent over the quarter.");
  const std::vector<float> pause(16000, 0.0f);
  std::vector<float> samples;
  Meeting result;
  for (const auto& [part, speaker] : std::vector<std::pair<const std::vector<float>*, std::string>>{
           {&a, "a"}, {&pause, ""}, {&b, "b"}, {&pause, ""}, {&a, "a"}}) {
    const double start = static_cast<double>(samples.size()) / 16000;
    samples.insert(samples.end(), part->begin(), part->end());
    if (!speaker.empty()) {
      result.reference.push_back({speaker, start, static_cast<double>(samples.size()) / 16000});
    }
  }
  result.audio.assign(reinterpret_cast<const char*>(samples.data()),
                      samples.size() * sizeof(float));
  return result;
}

std::string meetingBytes(const fs::path& folder) {
  return meeting(folder).audio;
}

class DemoHubProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<ChildProcess>(std::vector<std::string>{DEMO_HUB_SCRIPT, BUILD_DIR});
    // The script builds its two targets first; normally they are up to date.
    const auto first = hub_->readLine(std::chrono::minutes(10));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->rfind("REGISTRY_URL=http://127.0.0.1:", 0), 0u) << *first;
    registryUrl_ = first->substr(std::string("REGISTRY_URL=").size());
  }

  void TearDown() override {
    if (hub_) {
      EXPECT_EQ(hub_->finish(std::chrono::seconds(60)).exitCode, 0);
    }
  }

  std::map<std::string, std::string> environment(const std::string& cache) const {
    return {{"REGISTRY_URL", registryUrl_}, {"XDG_DATA_HOME", (scratch_.path() / cache).string()}};
  }

  mervane::testing::ScratchFolder scratch_;
  std::unique_ptr<ChildProcess> hub_;
  std::string registryUrl_;
};

// The meeting as a 16-bit WAV file.
fs::path meetingFile(const fs::path& folder, const std::string& audio) {
  const fs::path raw = folder / "meeting.f32";
  const fs::path wav = folder / "meeting.wav";
  std::ofstream(raw, std::ios::binary) << audio;
  EXPECT_EQ(runProcess({"sox", "-t", "raw", "-r", "16000", "-e", "floating-point", "-b", "32", "-c",
                        "1", raw.string(), "-b", "16", wav.string()})
                .exitCode,
            0);
  return wav;
}

TEST_F(DemoHubProcessTest, WarmUpAndEveryOfflineEngineFindTheTwoVoices) {
  const auto warmUp = runProcess({MERVANE_DIARIZER_PATH, "--warm-up"}, {}, environment("cache"));
  EXPECT_EQ(warmUp.exitCode, 0) << warmUp.err;
  EXPECT_EQ(nlohmann::json::parse(warmUp.out)["ok"], true) << warmUp.out;

  const auto wav = meetingFile(scratch_.path(), meetingBytes(scratch_.path()));
  for (const std::string engine : {"nemotron", "vbx"}) {
    SCOPED_TRACE(engine);
    const auto result =
        runProcess({MERVANE_DIARIZER_PATH, "--input", wav.string(), "--offline-engine", engine}, {},
                   environment("cache"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto output = nlohmann::json::parse(result.out);
    EXPECT_EQ(output["ok"], true) << result.out;
    EXPECT_EQ(output["engine"], engine);
    EXPECT_GE(output["speakerCount"].get<int>(), 2);
    EXPECT_LE(output["speakerCount"].get<int>(), 3);
  }
}

TEST_F(DemoHubProcessTest, EveryLiveEngineHearsTheTwoVoicesApart) {
  const std::string audio = meetingBytes(scratch_.path());
  for (const std::string engine : {"nemotron", "sortformer", "lseend"}) {
    SCOPED_TRACE(engine);
    const auto result = runProcess({MERVANE_DIARIZER_PATH, "--stream", "--engine", engine}, audio,
                                   environment("cache-" + engine));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      events.push_back(nlohmann::json::parse(line));
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["type"], "ready");
    EXPECT_EQ(events.back()["type"], "done");
    nlohmann::json last;
    for (const auto& event : events) {
      if (event["type"] == "snapshot") {
        last = event;
      }
    }
    std::set<std::string> speakers;
    for (const auto& segment : last["segments"]) {
      speakers.insert(segment["speakerId"].get<std::string>());
    }
    EXPECT_GE(speakers.size(), 2u);
    EXPECT_LE(speakers.size(), 3u);
  }
}

// The default engines' turns, from the file and streamed: two speakers, and an error rate well
// under that of a guess (one speaker throughout scores over 30 % here, silence 100 %).
TEST_F(DemoHubProcessTest, DefaultEnginesFindTheTurnsOfBothVoices) {
  const auto sample = meeting(scratch_.path());
  const auto wav = meetingFile(scratch_.path(), sample.audio);
  struct Run {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  for (const Run& run : std::vector<Run>{{"input", {"--input", wav.string()}, ""},
                                         {"stream", {"--stream"}, sample.audio}}) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> command{MERVANE_DIARIZER_PATH};
    command.insert(command.end(), run.args.begin(), run.args.end());
    const auto result = runProcess(command, run.input, environment("cache-" + run.name));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream records(result.out);
    const auto turns = mervane::tools::readDiarizerRecords(records);
    std::set<std::string> speakers;
    for (const auto& turn : turns) {
      speakers.insert(turn.speaker);
    }
    EXPECT_EQ(speakers.size(), 2u) << result.out;
    const auto score = mervane::tools::scoreDiarization(sample.reference, turns, 0.25);
    EXPECT_LT(score.rate(), 0.2) << "miss " << score.missSeconds << " s, false alarm "
                                 << score.falseAlarmSeconds << " s, confusion "
                                 << score.confusionSeconds << " s of " << score.referenceSeconds;
  }
}

// SIGTERM ends the hub as cleanly as closing its input does.
TEST_F(DemoHubProcessTest, StopsOnSigterm) {
  hub_->kill(SIGTERM);
  const auto result = hub_->finish(std::chrono::seconds(60));
  hub_.reset();
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
