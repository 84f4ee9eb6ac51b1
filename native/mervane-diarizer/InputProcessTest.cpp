// Runs the real MervaneDiarizer in its offline and warm-up modes against the local hub serving
// the engines' test networks, with a private model cache per test.
//
// What the test networks hear (with "--min-on 0", since the Nemotron 3 test network lights a slot
// for one 10 ms frame in eight): a 1 kHz tone of mean level 0.1 is Nemotron 3 slot 3 alone, a
// 2 kHz tone of level 0.2 slots 6 to 8; the offline pipeline tells speakers apart by their mean
// absolute level (0.1 is one speaker, 0.2 another).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Common/Testing/ChildProcess.h"
#include "StreamTestSupport.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/OfflineTestNetworks.h"

namespace {

namespace fs = std::filesystem;
using mervane::testing::ChildProcess;
using mervane::testing::ProcessResult;
using nlohmann::json;
using namespace mervane::diarizer::testing;

// Model loading runs slowly under a loaded machine; this only bounds a hang.
constexpr auto kRunDeadline = std::chrono::seconds(300);
// Mean of |sin| over whole periods is 2/π, so tone() scales by level·π/2 to make the mean absolute
// sample equal `level`.
constexpr double kPi = 3.14159265358979323846;

// A tone whose mean absolute sample is `level`.
std::vector<float> tone(double seconds, double hertz, double level) {
  // Truncates to whole samples at 16 kHz; for example, 10 + 15/16000 s gives 160015 samples.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Peak amplitude is level·π/2 (0.1 gives about 0.157), so the mean |sample| is `level`. A 1
    // kHz tone repeats every 16 samples and a 2 kHz tone every 8, which is what periodicity(…, 16)
    // relies on.
    samples[i] = static_cast<float>(level * kPi / 2 * std::sin(2 * kPi * hertz * i / 16000.0));
  }
  return samples;
}

// Uniform noise whose mean absolute sample is `level`.
std::vector<float> noiseAt(double seconds, double level) {
  // Scales noise() from the test support by level/15; for example, level 0.3 multiplies every
  // sample by 0.02.
  auto samples = noise(seconds);
  for (auto& sample : samples) {
    sample *= static_cast<float>(level / 15.0);
  }
  return samples;
}

// Joins the parts end to end in the given order; empty parts add nothing, so the result's length
// is the sum of the parts' lengths.
std::vector<float> concat(std::vector<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Collects the distinct speakerId of every segment, so two turns of one speaker count once. at()
// throws if "segments" or an id is absent, which fails the test.
std::set<std::string> speakersOf(const json& output) {
  std::set<std::string> speakers;
  for (const auto& segment : output.at("segments")) {
    speakers.insert(segment.at("speakerId").get<std::string>());
  }
  return speakers;
}

// How much a voiceprint repeats itself `lag` values later: 1 for a tone of that period, about 0
// for noise.
double periodicity(const json& voiceprint, std::size_t lag) {
  // Sums x[k]·x[k+lag] and x[k]² over the same k, so the ratio is a normalised autocorrelation; a
  // pure 1 kHz tone at lag 16 gives about 1.
  double lagged = 0;
  double energy = 0;
  // Writing the bound as k + lag < size avoids an unsigned underflow; when lag is at least the
  // size the loop never runs.
  for (std::size_t k = 0; k + lag < voiceprint.size(); ++k) {
    lagged += voiceprint[k].get<double>() * voiceprint[k + lag].get<double>();
    energy += voiceprint[k].get<double>() * voiceprint[k].get<double>();
  }
  // An all-zero or too-short voiceprint leaves energy at 0 and returns 0 instead of dividing by
  // zero.
  return energy > 0 ? lagged / energy : 0;
}

// A plain substring match over every request target, so a partial name such as "Nemotron3" matches
// any preset's files.
bool fetched(const std::vector<voxtrel::testing::HubRequest>& requests, const std::string& part) {
  for (const auto& request : requests) {
    if (request.target.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The presets of the Nemotron 3 models downloaded ("low" for "Nemotron3Diarizer_low.mlmodelc");
// listings may name every preset.
std::set<std::string> nemotronPresetsFetched(
    const std::vector<voxtrel::testing::HubRequest>& requests) {
  // Preset names are taken from the text between this prefix and ".mlmodelc"; for example,
  // ".../resolve/.../Nemotron3Diarizer_low.mlmodelc/..." yields "low".
  const std::string prefix = "Nemotron3Diarizer_";
  std::set<std::string> presets;
  for (const auto& request : requests) {
    const auto at = request.target.find(prefix);
    // Searching from `at` keeps the suffix after the prefix. When `at` is npos, find starts past
    // the end and also returns npos, so the check below rejects it.
    const auto end = request.target.find(".mlmodelc", at);
    // Only file downloads ("/resolve/") count, since listings may name presets that were never
    // fetched.
    if (request.target.find("/resolve/") != std::string::npos && at != std::string::npos &&
        end != std::string::npos) {
      presets.insert(request.target.substr(at + prefix.size(), end - at - prefix.size()));
    }
  }
  return presets;
}

// Each test gets its own LocalHubFixture, and with it a fresh hub, scratch folder and request log.
// The tests treat scratch()/"data" as the model cache, and removing it forces downloads again.
class InputProcessTest : public ::testing::Test {
 protected:
  // The fixture member is built before this body runs. The body fills the hub's diarizer
  // repository with the offline and voiceprint test networks beside the live engines, so every
  // test starts with all models available to download.
  InputProcessTest() {
    serveLiveEngines(fixture);
    const auto diarizer = hubRepository(fixture, voxtrel::Repo::diarizer);
    voxtrel::testing::writeOfflineTestRepository(diarizer);
    voxtrel::testing::writeVoiceprintNetworks(diarizer);
  }

  // The binary path goes first as argv[0]. Closing standard input gives the child end-of-file at
  // once, and finish() only waits up to kRunDeadline.
  ProcessResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MERVANE_DIARIZER_PATH);
    ChildProcess child(arguments, diarizerEnvironment(fixture));
    child.closeInput();
    return child.finish(kRunDeadline);
  }

  // Runs `--input file` and reads its one record.
  json diarize(const fs::path& file, std::vector<std::string> arguments,
               ProcessResult* result = nullptr) {
    // "--input file" goes before the caller's arguments, so the caller's options follow it on the
    // command line.
    arguments.insert(arguments.begin(), {"--input", file.string()});
    auto ran = run(arguments);
    if (result) {
      *result = ran;
    }
    // Requires the only newline to be the last character, meaning exactly one JSON record on
    // standard output.
    EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << ran.out;
    // A malformed record makes parse throw, which fails the test.
    return json::parse(ran.out);
  }

  // Writes the samples with writeWav16 into the scratch folder as `name`.wav; reusing a name
  // replaces the earlier file.
  fs::path wav(const std::string& name, const std::vector<float>& samples) const {
    const auto file = fixture.scratch() / (name + ".wav");
    voxtrel::testing::writeWav16(file, samples);
    return file;
  }

  // `source` re-encoded by ffmpeg with `options` into `name`.
  fs::path encoded(const fs::path& source, const std::string& name,
                   const std::vector<std::string>& options) const {
    const auto file = fixture.scratch() / name;
    // "-v error" limits ffmpeg's standard error to errors, which the check below prints, and "-y"
    // overwrites an existing output.
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
    if (name.ends_with(".mp4")) {
      // A video track beside the audio: the decoder must pick the audio stream.
      command.insert(command.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10", "-i",
                                     source.string(), "-shortest", "-map", "0:v", "-map", "1:a"});
    } else {
      command.insert(command.end(), {"-i", source.string()});
    }
    // Options are placed after every input, so ffmpeg applies them to the output file.
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(file.string());
    ChildProcess ffmpeg(command);
    ffmpeg.closeInput();
    const auto result = ffmpeg.finish(kRunDeadline);
    // Uses EXPECT rather than ASSERT, so the path is still returned after a failed encode and the
    // later parse or decode shows the consequence.
    EXPECT_EQ(0, result.exitCode) << result.err;
    return file;
  }

  // Runs the diarizer with `arguments` and standard output as `prepare` leaves descriptor 1;
  // returns the exit status and standard error.
  std::pair<int, std::string> runWithOutput(
      const std::vector<std::string>& arguments,
      const std::function<void(posix_spawn_file_actions_t&)>& prepare) {
    // posix_spawn is used directly so the caller's file actions can reshape descriptor 1, which
    // ChildProcess does not expose; standard error goes to this file instead.
    const auto errFile = fixture.scratch() / "err.txt";
    std::vector<std::string> argv = {MERVANE_DIARIZER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The char* pointers point into argv's strings, so argv must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> args;
    for (auto& argument : argv) {
      args.push_back(argument.data());
    }
    args.push_back(nullptr);
    const auto replaced = diarizerEnvironment(fixture);
    std::vector<std::string> environment;
    // Copies this process's environment, leaving out every name that diarizerEnvironment sets,
    // then appends those values, so each replaced name appears once. An entry without '=' is
    // compared whole.
    for (char** entry = environ; *entry; ++entry) {
      const std::string text(*entry);
      if (!replaced.contains(text.substr(0, text.find('=')))) {
        environment.push_back(text);
      }
    }
    for (const auto& [name, value] : replaced) {
      environment.push_back(name + "=" + value);
    }
    std::vector<char*> env;
    for (auto& entry : environment) {
      env.push_back(entry.data());
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads from /dev/null, so any read by the diarizer sees end-of-file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard error is truncated into err.txt on each call, so the returned text belongs to this
    // run only.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // prepare runs after the two opens, so its actions on descriptor 1, or any other, are applied
    // last.
    prepare(actions);
    pid_t pid = 0;
    // args[0] is used as a path with no PATH search, so MERVANE_DIARIZER_PATH must name the binary
    // itself.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, spawned);
    // waitpid blocks with no deadline, unlike run().
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream err(errFile);
    // Returns -1 when the child did not exit normally, for example when it was killed by a signal,
    // so such an end never matches a real exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(err), {})};
  }

  // Copies the hub's request log from index `before` onward; callers record the log's size just
  // before a run, so only that run's requests remain.
  std::vector<voxtrel::testing::HubRequest> requestsSince(std::size_t before) {
    const auto all = fixture.hub().requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  voxtrel::testing::LocalHubFixture fixture;
};

// Each container or codec is decoded and diarized by both engines, checking speakers, turn
// boundaries and voiceprints on the same 16 s recording.
TEST_F(InputProcessTest, EncodedRecordingsAreDiarizedByEitherEngine) {
  // 8 s of the 1 kHz speaker, then 8 s of the 2 kHz speaker.
  const auto source = wav("two", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)}));
  struct Format {
    std::string name;
    std::vector<std::string> options;
  };
  // The wav is used as written; every other entry is re-encoded from it by ffmpeg with its
  // options.
  const Format formats[] = {
      {"two.wav", {}},
      {"two.flac", {"-c:a", "flac"}},
      {"two.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}},
      {"two.opus", {"-c:a", "libopus", "-b:a", "48k"}},
      {"two.mp4", {"-c:v", "mpeg4", "-c:a", "aac", "-b:a", "96k"}},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    const auto file =
        format.name.ends_with(".wav") ? source : encoded(source, format.name, format.options);
    ProcessResult result;
    // With --min-on 0, Nemotron 3 reports slot 3 for the 1 kHz half and slots 6 to 8 for the 2 kHz
    // half: four ids, with S3 first.
    const auto nemotron = diarize(file, {"--min-on", "0"}, &result);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    EXPECT_EQ("nemotron", nemotron.value("engine", ""));
    EXPECT_EQ((std::set<std::string>{"S3", "S6", "S7", "S8"}), speakersOf(nemotron));
    EXPECT_EQ(4, nemotron.value("speakerCount", 0));
    EXPECT_EQ("S3", nemotron.at("segments").at(0).at("speakerId"));
    // Lossy codecs pad the start and end by a few tens of milliseconds.
    EXPECT_NEAR(16000, nemotron.value("durationMs", 0), 100);

    // The engine name is given in upper case, yet the record reports "vbx".
    const auto vbx = diarize(file, {"--offline-engine", "VBX"}, &result);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    EXPECT_EQ("vbx", vbx.value("engine", ""));
    // ASSERT stops here because the indexing below assumes two segments.
    ASSERT_EQ(2u, vbx.at("segments").size()) << vbx.dump();
    EXPECT_EQ("S1", vbx["segments"][0]["speakerId"]);
    EXPECT_EQ("S2", vbx["segments"][1]["speakerId"]);
    // The speaker change sits at 8 s (8000 ms); decoding and segmentation may move it by up to 300
    // ms.
    EXPECT_NEAR(8000, vbx["segments"][0]["endMs"].get<double>(), 300);
    EXPECT_NEAR(8000, vbx["segments"][1]["startMs"].get<double>(), 300);
    // A clean VBx run writes no "[diarizer]" diagnostic.
    EXPECT_EQ(std::string::npos, result.err.find("[diarizer]")) << result.err;

    // Voiceprints come from the decoded audio, whatever the container: the first speaker's is
    // the 1 kHz tone, and neither result is relabelled.
    for (const auto* output : {&nemotron, &vbx}) {
      EXPECT_EQ(0, output->value("relabeled", -1));
      ASSERT_TRUE(output->contains("embeddings")) << output->dump();
      // A speaker with less than 3 s in turns of 500 ms or more gets none.
      EXPECT_GE(output->at("speakerCount").get<std::size_t>(), output->at("embeddings").size());
      const auto firstSpeaker = output->at("segments").at(0).at("speakerId").get<std::string>();
      ASSERT_TRUE(output->at("embeddings").contains(firstSpeaker)) << output->dump();
      const auto& first = output->at("embeddings").at(firstSpeaker);
      // Lag 16 is one period of 1 kHz at 16 kHz, so a voiceprint built from the first speaker's
      // tone scores above 0.95.
      EXPECT_GT(periodicity(first, 16), 0.95) << first.dump();
    }
  }
}

// Rerunning with VBx happens only when Nemotron 3 lights all 8 slots; 7 of 8 keeps the Nemotron 3
// result.
TEST_F(InputProcessTest, ANemotronResultFillingEverySlotIsDiarizedAgainWithVbx) {
  // Noise of level 0.3 lights 7 of the 8 slots at the default onset and all 8 at a lower one;
  // the offline pipeline hears one speaker in it.
  const auto file = wav("noise", noiseAt(10, 0.3));
  struct Case {
    std::vector<std::string> arguments;
    std::string engine;
    int speakers;
    bool filledLine;
  };
  const Case cases[] = {
      {{"--min-on", "0"}, "nemotron", 7, false},
      {{"--min-on", "0", "--onset", "0.3", "--offset", "0.2"}, "vbx", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    ProcessResult result;
    const auto output = diarize(file, c.arguments, &result);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    EXPECT_EQ(c.engine, output.value("engine", ""));
    EXPECT_EQ(c.speakers, output.value("speakerCount", 0)) << output.dump();
    // Checks in both directions: the line must appear exactly when a fallback was expected.
    EXPECT_EQ(c.filledLine,
              result.err.find("[diarizer] Nemotron 3 filled all 8 slots; using VBx\n") !=
                  std::string::npos)
        << result.err;
  }
}

// A requested count that Nemotron 3's four speakers break sends the recording to VBx, which must
// then honour the count.
TEST_F(InputProcessTest, ARequestedSpeakerCountHoldsWhicheverEngineRuns) {
  // Nemotron 3 hears four speakers in this (slot 3, then slots 6 to 8), the offline pipeline two.
  const auto file = wav("two-levels", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)}));
  struct Case {
    std::vector<std::string> arguments;
    std::string engine;
    int speakers;
    std::string line;
  };
  const Case cases[] = {
      {{"--min-on", "0"}, "nemotron", 4, ""},
      {{"--min-on", "0", "--max-speakers", "4"}, "nemotron", 4, ""},
      {{"--min-on", "0", "--num-speakers", "2"},
       "vbx",
       2,
       "[diarizer] Nemotron 3 found 4 speakers, not the 2 requested; using VBx\n"},
      {{"--min-on", "0", "--min-speakers", "1", "--max-speakers", "3"},
       "vbx",
       2,
       "[diarizer] Nemotron 3 found 4 speakers, not the 1 to 3 requested; using VBx\n"},
      {{"--offline-engine", "vbx", "--num-speakers", "1"}, "vbx", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProcessResult result;
    const auto output = diarize(file, c.arguments, &result);
    EXPECT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(c.engine, output.value("engine", ""));
    EXPECT_EQ(c.speakers, output.value("speakerCount", 0)) << output.dump();
    // speakerCount must also equal the number of distinct ids in the segments.
    EXPECT_EQ(c.speakers, static_cast<int>(speakersOf(output).size()));
    if (!c.line.empty()) {
      EXPECT_NE(std::string::npos, result.err.find(c.line)) << result.err;
    }
  }
}

TEST_F(InputProcessTest, ContradictorySpeakerCountsAreRefusedBeforeAnyWork) {
  const auto file = wav("short", tone(4, 1000, 0.1));
  ProcessResult result;
  // An exact count of 3 above a maximum of 2 is contradictory.
  const auto output = diarize(file, {"--num-speakers", "3", "--max-speakers", "2"}, &result);
  EXPECT_EQ(1, result.exitCode);
  EXPECT_FALSE(output.value("ok", true));
  EXPECT_EQ("contradictory speaker counts: --num-speakers 3 is above --max-speakers 2",
            output.value("error", ""));
  // An empty request log shows the refusal came before any model download.
  EXPECT_TRUE(fixture.hub().requests().empty());
}

// The engine and preset names are matched without regard to case, unknown names fall back with a
// line, a local bundle avoids downloads, and a failed load falls back to VBx.
TEST_F(InputProcessTest, TheOfflineEngineAndPresetChooseTheModelsAndAFailedLoadLeadsToVbx) {
  const auto file = wav("one", tone(10, 1000, 0.1));
  const auto bundle = fixture.scratch() / "bundle";
  // Writes a fast128 Nemotron 3 bundle into scratch/bundle for --nemotron-models to load without
  // the hub.
  voxtrel::testing::writeNemotron3Bundle(voxtrel::Nemotron3Config::fast128(), bundle);
  struct Case {
    std::vector<std::string> arguments;
    std::string engine;
    // Each listed string must occur in standard error; an empty list instead requires that no
    // "[diarizer]" text appears at all.
    std::vector<std::string> diagnostics;  // none: no "[diarizer]" line at all
    std::set<std::string> nemotronFetched;
  };
  // The local bundle case expects Nemotron 3 with no preset downloaded. A missing bundle path
  // expects VBx, with the load error between the two listed fragments.
  const Case cases[] = {
      {{"--offline-engine", "NEMOTRON", "--min-on", "0"}, "nemotron", {}, {"fast128"}},
      {{"--offline-preset", "LOW", "--min-on", "0"}, "nemotron", {}, {"low"}},
      {{"--offline-preset", "none-such", "--min-on", "0"},
       "nemotron",
       {"[diarizer] --offline-preset \"none-such\" is not recognised; using fast128\n"},
       {"fast128"}},
      {{"--nemotron-models", bundle.string(), "--min-on", "0"}, "nemotron", {}, {}},
      {{"--offline-engine", "vbx"}, "vbx", {}, {}},
      {{"--offline-engine", "pyannote"},
       "vbx",
       {"[diarizer] --offline-engine \"pyannote\" is not recognised; using vbx"},
       {}},
      {{"--nemotron-models", (fixture.scratch() / "missing").string()},
       "vbx",
       {"[diarizer] Nemotron 3 offline failed (", "); using VBx\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Clearing the cache before each case makes every case download what it needs again, so the
    // fetched presets reflect that case alone.
    fs::remove_all(fixture.scratch() / "data");
    const auto before = fixture.hub().requests().size();
    ProcessResult result;
    const auto output = diarize(file, c.arguments, &result);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    EXPECT_EQ(c.engine, output.value("engine", ""));
    if (c.diagnostics.empty()) {
      EXPECT_EQ(std::string::npos, result.err.find("[diarizer]")) << result.err;
    }
    for (const auto& diagnostic : c.diagnostics) {
      EXPECT_NE(std::string::npos, result.err.find(diagnostic)) << result.err;
    }
    // Compares the Nemotron 3 presets downloaded during this case only.
    EXPECT_EQ(c.nemotronFetched, nemotronPresetsFetched(requestsSince(before)));
  }
}

TEST_F(InputProcessTest, OneSpeakerGetsOneVoiceprintAndNoRelabelling) {
  const auto samples = tone(10, 1000, 0.1);
  ProcessResult result;
  const auto output = diarize(wav("one", samples), {"--min-on", "0"}, &result);
  EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  EXPECT_EQ("nemotron", output.value("engine", ""));
  // A single 1 kHz speaker lights only slot 3.
  EXPECT_EQ(std::set<std::string>{"S3"}, speakersOf(output));
  EXPECT_EQ(1, output.value("speakerCount", 0));
  EXPECT_EQ(0, output.value("relabeled", -1));
  ASSERT_TRUE(output.contains("embeddings")) << output.dump();
  ASSERT_EQ(1u, output["embeddings"].size());
  // Under the test embedding network the voiceprint is the first 256 samples of the tone.
  const auto& voiceprint = output["embeddings"].at("S3");
  // The test embedding network returns 256 values.
  ASSERT_EQ(256u, voiceprint.size());
  for (std::size_t k = 0; k < 256; ++k) {
    // The tolerance is 2% relative plus 1e-3 absolute; the absolute term keeps samples near a zero
    // crossing from needing an exact match.
    ASSERT_NEAR(samples[k], voiceprint[k].get<float>(), 2e-2 * std::abs(samples[k]) + 1e-3)
        << "value " << k;
  }
}

TEST_F(InputProcessTest, WithoutTheVoiceprintModelTheRecordStaysAndStandardErrorSaysWhy) {
  // Removes the voiceprint model from the hub, so the download fails while segmentation still
  // works.
  fs::remove_all(hubRepository(fixture, voxtrel::Repo::diarizer) / "wespeaker_v2.mlmodelc");
  ProcessResult result;
  const auto output = diarize(wav("one", tone(10, 1000, 0.1)), {"--min-on", "0"}, &result);
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_TRUE(output.value("ok", false)) << output.dump();
  EXPECT_EQ(std::set<std::string>{"S3"}, speakersOf(output));
  // Accepts a missing "embeddings" as well as an empty one.
  EXPECT_TRUE(output.value("embeddings", json::object()).empty()) << output.dump();
  std::size_t lines = 0;
  // Counts the occurrences by restarting the search one character past each match; exactly one
  // line is expected.
  for (std::size_t at = 0;
       (at = result.err.find("[diarizer] no voiceprints: ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(1u, lines) << result.err;
  EXPECT_NE(std::string::npos,
            result.err.find("[diarizer] no voiceprints: the voiceprint model is unavailable "
                            "(modelNotFound("))
      << result.err;
}

TEST_F(InputProcessTest, WithoutAHomeOrDataFolderNoModelIsFetched) {
  // HOME and XDG_DATA_HOME are set empty, so no model cache folder can be chosen.
  ChildProcess child(
      {MERVANE_DIARIZER_PATH, "--input", wav("one", tone(10, 1000, 0.1)).string()},
      {{"REGISTRY_URL", fixture.hub().baseURL()}, {"HOME", ""}, {"XDG_DATA_HOME", ""}});
  child.closeInput();
  const auto result = child.finish(kRunDeadline);
  EXPECT_EQ(1, result.exitCode);
  const auto output = json::parse(result.out);
  EXPECT_EQ(
      "diarization failed: no folder for the model cache: HOME and XDG_DATA_HOME are both "
      "unset (or not absolute paths); set one of them",
      output.value("error", ""));
  // The failure must come before any request reaches the hub.
  EXPECT_TRUE(fixture.hub().requests().empty());
}

TEST_F(InputProcessTest, TwoVbxSpeakersGetVoiceprintsAndKeepTheirTurns) {
  const auto output = diarize(wav("two", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)})),
                              {"--offline-engine", "vbx"});
  // VBx tells the two levels apart as S1 and S2, each with a voiceprint; re-identification leaves
  // both turns where they are.
  EXPECT_TRUE(output.value("ok", false)) << output.dump();
  EXPECT_EQ((std::set<std::string>{"S1", "S2"}), speakersOf(output));
  ASSERT_TRUE(output.contains("embeddings")) << output.dump();
  EXPECT_EQ(2u, output["embeddings"].size());
  EXPECT_EQ(0, output.value("relabeled", -1));
}

TEST_F(InputProcessTest, TheTurnsOfTheRecordAreWrittenAsRttmWhenAsked) {
  // The file name has a space, and the RTTM record id below is "two_speakers", with an underscore
  // in its place.
  const auto file = wav("two speakers", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)}));
  const auto rttm = fixture.scratch() / "turns.rttm";
  ProcessResult result;
  const auto output = diarize(file, {"--offline-engine", "vbx", "--rttm", rttm.string()}, &result);
  EXPECT_EQ(0, result.exitCode) << result.err;
  std::string expected;
  for (const auto& segment : output.at("segments")) {
    // Milliseconds become seconds with three decimals, and the duration is end minus start; for
    // example, 0 to 8000 ms gives "0.000 8.000".
    const auto start = segment.at("startMs").get<std::int64_t>();
    const auto end = segment.at("endMs").get<std::int64_t>();
    char line[160];
    std::snprintf(line, sizeof line, "SPEAKER two_speakers 1 %.3f %.3f <NA> <NA> %s <NA> <NA>\n",
                  start / 1000.0, (end - start) / 1000.0,
                  segment.at("speakerId").get<std::string>().c_str());
    expected += line;
  }
  std::ifstream in(rttm);
  // The whole file must match, one SPEAKER line per segment in order.
  EXPECT_EQ(expected, std::string(std::istreambuf_iterator<char>(in), {}));
  // Guards against the comparison passing on two empty strings.
  EXPECT_FALSE(expected.empty());

  // A folder that does not exist is refused before the recording is diarized.
  const auto refused = diarize(
      file, {"--offline-engine", "vbx", "--rttm", (fixture.scratch() / "no/x.rttm").string()},
      &result);
  // The parent folder "no" is absent, so the run exits 1 with an error naming that folder.
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("cannot write --rttm " + (fixture.scratch() / "no/x.rttm").string() + ": no folder " +
                (fixture.scratch() / "no").string(),
            refused.value("error", ""));
}

TEST_F(InputProcessTest, ReidentificationMovesATurnToTheSpeakerWhoseVoiceItHas) {
  // The pipeline groups the third turn with the first (same level); its voice is the second
  // speaker's tone, so re-identification moves it there unless disabled, and it joins the second
  // speaker's turn, which it touches. Cuts split only long VBx turns, and only when
  // re-identification runs: the cut at 18 s makes two moved pieces of the third turn.
  const auto file =
      wav("three", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2), tone(4, 2000, 0.1)}));
  // The file holds turns at 0–8 s (1 kHz, 0.1), 8–16 s (2 kHz, 0.2) and 16–20 s (2 kHz, 0.1). The
  // cut list is a JSON array in ms, and 18000 falls inside the third turn.
  const auto cuts = fixture.scratch() / "cuts.json";
  std::ofstream(cuts) << "[18000]";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> speakers;
    int relabeled;
  };
  // Every case expects two speakers and two voiceprints. Only the number of moved turns differs: 1
  // by default, 2 when the cut splits the third turn, and 0 whenever re-identification is disabled
  // or its limits are out of reach.
  const Case cases[] = {
      {{}, {"S1", "S2"}, 1},
      {{"--no-reid"}, {"S1", "S2", "S1"}, 0},
      // Cosine distances lie in 0 … 2: no voice is that close, or that far ahead of the next.
      {{"--reid-max", "-1"}, {"S1", "S2", "S1"}, 0},
      {{"--reid-margin", "2"}, {"S1", "S2", "S1"}, 0},
      {{"--cuts", cuts.string()}, {"S1", "S2"}, 2},
      {{"--cuts", cuts.string(), "--no-reid"}, {"S1", "S2", "S1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto arguments = c.arguments;
    // VBx is forced in every case, since cuts split only VBx turns.
    arguments.insert(arguments.end(), {"--offline-engine", "vbx"});
    const auto output = diarize(file, arguments);
    std::vector<std::string> speakers;
    for (const auto& segment : output.at("segments")) {
      speakers.push_back(segment.at("speakerId"));
    }
    EXPECT_EQ(c.speakers, speakers) << output.dump();
    EXPECT_EQ(c.relabeled, output.value("relabeled", -1));
    EXPECT_EQ(2, output.value("speakerCount", 0));
    // Two voiceprints in every case, whether or not a turn moved.
    EXPECT_EQ(2u, output.at("embeddings").size());
  }
}

TEST_F(InputProcessTest, ARecordingFromAPipeIsReadOnceAndKeepsItsVoiceprints) {
  // Compressed, as a host might pipe it; the same record as from the file itself.
  const auto file = encoded(wav("two", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)})),
                            "two.flac", {"-c:a", "flac"});
  // The result for the ordinary file is the record every piped run must reproduce exactly.
  const auto expected = diarize(file, {"--min-on", "0"});
  ASSERT_FALSE(expected.at("embeddings").empty()) << expected.dump();
  std::ifstream in(file, std::ios::binary);
  // The whole encoded file is read into memory, so the named pipe and standard input can be given
  // the same bytes.
  const std::string bytes(std::istreambuf_iterator<char>(in), {});

  const auto fifo = fixture.scratch() / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool onStandardInput;
  };
  // For process substitution, bash execs the diarizer ("$0") with --input set to the <(cat "$1")
  // path, and "${@:2}" passes on the appended options.
  const Case cases[] = {
      {"a named pipe", {MERVANE_DIARIZER_PATH, "--input", fifo.string()}, false},
      {"standard input", {MERVANE_DIARIZER_PATH, "--input", "/dev/stdin"}, true},
      {"process substitution",
       {"bash", "-c", R"(exec "$0" --input <(cat "$1") "${@:2}")", MERVANE_DIARIZER_PATH,
        file.string()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = c.arguments;
    arguments.insert(arguments.end(), {"--min-on", "0"});
    // Only the named pipe case writes from a thread: opening a FIFO for writing blocks until the
    // diarizer opens it for reading.
    ChildProcess child(arguments, diarizerEnvironment(fixture));
    // A second opening of the named pipe would wait for a writer for ever.
    std::jthread writer([&] {
      if (std::string(c.name) == "a named pipe") {
        std::ofstream(fifo, std::ios::binary) << bytes;
      }
    });
    if (c.onStandardInput) {
      // Standard input gets the bytes directly through ChildProcess.
      child.write(bytes);
    }
    // A shorter deadline than kRunDeadline bounds a run that waits for input that never comes.
    const auto result = child.finish(std::chrono::seconds(90));
    // Releases a writer still waiting for a reader: its writes then fail.
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    writer.join();
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    // Empty output is parsed as null, so the comparison fails instead of parse throwing.
    EXPECT_EQ(expected, json::parse(result.out.empty() ? "null" : result.out));
  }
}

TEST_F(InputProcessTest, WhenTheTemporaryFolderRefusesTheRecordingItIsHeldInMemory) {
  // 16 s at 16 kHz: 1 MB of decoded samples.
  const auto file = encoded(wav("two", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)})),
                            "two.flac", {"-c:a", "flac"});
  struct Case {
    const char* name;
    std::string temporaryFolder;
    std::string limit;  // of a file's size, in KB
    std::string reason;
  };
  // /proc refuses new files; the 64 KB case lets creation succeed but stops the file from growing.
  const Case cases[] = {
      {"a folder nothing can be created in", "/proc", "unlimited",
       "Processing failed: Failed to create temporary audio buffer at /proc/"},
      // Files stop growing at 64 KB, as on a full disk; the models are in the cache by then.
      {"a full disk", (fixture.scratch() / "temporary").string(), "64", "File too large"},
  };
  // The folder must exist for the full-disk case, and it is checked to be empty after each run.
  fs::create_directories(fixture.scratch() / "temporary");
  for (const auto& engine : {"nemotron", "vbx"}) {
    const std::vector<std::string> arguments{"--min-on", "0", "--offline-engine", engine};
    // This ordinary run gives the record to compare against and fills the model cache, so the
    // limited runs below need to write no models.
    const auto expected = diarize(file, arguments);
    ASSERT_TRUE(expected.contains("embeddings")) << expected.dump();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(engine) + ", " + c.name);
      auto environment = diarizerEnvironment(fixture);
      environment["TMPDIR"] = c.temporaryFolder;
      // bash's "ulimit -f" counts 1 KB blocks, and ignoring SIGXFSZ makes a write past the limit
      // fail with "File too large" instead of killing the process. "$0" is the diarizer, "$1" the
      // limit, "$2" the file and the rest the options.
      std::vector<std::string> command{
          "bash",
          "-c",
          R"(ulimit -f "$1" && trap "" XFSZ && exec "$0" --input "$2" "${@:3}")",
          MERVANE_DIARIZER_PATH,
          c.limit,
          file.string()};
      command.insert(command.end(), arguments.begin(), arguments.end());
      ChildProcess child(command, environment);
      // Holding the samples in memory must still give the same record with exit status 0.
      const auto result = child.finish(kRunDeadline);
      EXPECT_EQ(0, result.exitCode) << result.out << result.err;
      EXPECT_EQ(expected, json::parse(result.out));
      // One line says why.
      const std::string line = "The temporary folder cannot hold the decoded audio (";
      const auto at = result.err.find(line);
      // Exactly one such line must appear: a second search starting past the first finds nothing.
      ASSERT_NE(std::string::npos, at) << result.err;
      EXPECT_EQ(std::string::npos, result.err.find(line, at + 1)) << result.err;
      const auto end = result.err.find('\n', at);
      EXPECT_NE(std::string::npos, result.err.substr(at, end - at).find(c.reason)) << result.err;
      // ");" plus " holding it in memory" is 23 characters, the exact end of the line.
      EXPECT_EQ("); holding it in memory", result.err.substr(end - 23, 23)) << result.err;
      // Nothing is left in the temporary folder after the run.
      EXPECT_TRUE(fs::is_empty(fixture.scratch() / "temporary"));
    }
  }
}

TEST_F(InputProcessTest, AFileThatIsNoAudioFailsBothEngines) {
  const auto file = fixture.scratch() / "notes.txt";
  // A text file that no decoder accepts.
  std::ofstream(file) << "not audio\n";
  ProcessResult result;
  const auto output = diarize(file, {}, &result);
  EXPECT_EQ(1, result.exitCode);
  EXPECT_FALSE(output.value("ok", true));
  EXPECT_TRUE(output.value("error", "").starts_with("diarization failed: ")) << result.out;
  // A failed record carries no engine, because neither engine produced a result.
  EXPECT_FALSE(output.contains("engine"));
  // Nemotron 3 failed first and was reported before VBx also failed.
  EXPECT_NE(std::string::npos, result.err.find("[diarizer] Nemotron 3 offline failed ("))
      << result.err;
}

TEST_F(InputProcessTest, AResultThatCannotBeWrittenIsAFailure) {
  const auto file = wav("one", tone(10, 1000, 0.1));
  int readerGone[2];
  // Closing the read end makes every write to the write end fail with a broken pipe. O_CLOEXEC
  // keeps the parent's copy from leaking into other children, and dup2 onto descriptor 1 clears
  // the flag on the child's copy.
  ASSERT_EQ(0, ::pipe2(readerGone, O_CLOEXEC));
  ::close(readerGone[0]);
  // /dev/full fails writes for lack of space, a closed descriptor 1 fails them as a bad
  // descriptor, and the pipe fails them as broken.
  const std::vector<std::pair<std::string, std::function<void(posix_spawn_file_actions_t&)>>>
      outputs = {
          {"full",
           [](auto& a) { posix_spawn_file_actions_addopen(&a, 1, "/dev/full", O_WRONLY, 0); }},
          {"closed", [](auto& a) { posix_spawn_file_actions_addclose(&a, 1); }},
          {"closed pipe", [&](auto& a) { posix_spawn_file_actions_adddup2(&a, readerGone[1], 1); }},
      };
  for (const auto& [name, prepare] : outputs) {
    SCOPED_TRACE(name);
    const auto [status, err] = runWithOutput({"--input", file.string(), "--min-on", "0"}, prepare);
    // A status of 1 is required, so a death by signal (reported as -1) fails the case too.
    EXPECT_EQ(1, status) << err;
    EXPECT_NE(std::string::npos,
              err.find("[diarizer] the result could not be written to standard output ("))
        << err;
  }
  ::close(readerGone[1]);
}

TEST_F(InputProcessTest, ExtremeOptionsAreBoundedAndNoTurnEndsAfterTheRecording) {
  const auto file = wav("one", tone(10, 1000, 0.1));
  ProcessResult result;
  // A padding of 5 s at most, and still nothing past the 10 s of the recording.
  const auto padded = diarize(file, {"--min-on", "0", "--pad-offset", "1e30"}, &result);
  // 1e30 is clamped to 5 s, which is noted on standard error.
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_NE(std::string::npos,
            result.err.find("[diarizer] --pad-offset 1e30 is outside 0 to 5; using 5\n"))
      << result.err;
  ASSERT_FALSE(padded.at("segments").empty()) << padded.dump();
  for (const auto& segment : padded.at("segments")) {
    EXPECT_LE(segment.at("endMs").get<std::int64_t>(), 10000) << padded.dump();
  }
  // The padding reaches past the recording's 10000 ms, so the last turn is cut to end exactly
  // there.
  EXPECT_EQ(10000, padded.at("segments").back().at("endMs"));

  // A step of 1e-300 of the window would never end; half a second is the least taken.
  const auto stepped = diarize(file, {"--offline-engine", "vbx", "--seg-step", "1e-300"}, &result);
  // A tiny step is raised to 0.05 and the run completes normally.
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_TRUE(stepped.value("ok", false)) << stepped.dump();
  EXPECT_NE(std::string::npos,
            result.err.find("[diarizer] --seg-step 1e-300 is outside 0.05 to 1; using 0.05\n"))
      << result.err;
}

TEST_F(InputProcessTest, DurationIsTruncatedAfterNemotronAndRoundedAfterVbx) {
  // 10 s and 15 samples: 10000.9375 ms.
  const auto file = wav("odd", tone(10 + 15.0 / 16000, 1000, 0.1));
  // 160015 samples are 10000.9375 ms; Nemotron 3 truncates this to 10000.
  EXPECT_EQ(10000, diarize(file, {"--min-on", "0"}).value("durationMs", 0));
  // VBx rounds the same duration to 10001.
  EXPECT_EQ(10001, diarize(file, {"--offline-engine", "vbx"}).value("durationMs", 0));
}

TEST_F(InputProcessTest, SilenceAndAnEmptyRecordingAreNoSpeech) {
  const auto silent = wav("silent", silence(5));
  const auto empty = wav("empty", {});
  // The empty recording is tried only with the default engine.
  const std::vector<std::pair<fs::path, std::vector<std::string>>> cases = {
      {silent, {}}, {silent, {"--offline-engine", "vbx"}}, {empty, {}}};
  for (const auto& [file, arguments] : cases) {
    SCOPED_TRACE(file.filename().string() + (arguments.empty() ? "" : " vbx"));
    ProcessResult result;
    const auto output = diarize(file, arguments, &result);
    EXPECT_EQ(1, result.exitCode);
    // The whole record is compared, so no extra fields such as "engine" may appear.
    EXPECT_EQ(json::parse(R"({"ok":false,"segments":[],"speakerCount":0,"durationMs":0,)"
                          R"("error":"diarization failed: noSpeechDetected"})"),
              output);
  }
}

TEST_F(InputProcessTest, AfterAWarmUpRunsFetchNothing) {
  const auto warm = run({"--warm-up"});
  EXPECT_EQ(0, warm.exitCode) << warm.err;
  // A warm-up writes an empty but successful record.
  EXPECT_EQ("{\"ok\":true,\"segments\":[],\"speakerCount\":0,\"durationMs\":0}\n", warm.out);
  // These are the segmentation, both Nemotron 3 presets, voiceprint and PLDA files; the default
  // live engine does not include Sortformer.
  for (const auto& model :
       {"Segmentation.mlmodelc", "Nemotron3Diarizer_low", "Nemotron3Diarizer_fast128",
        "wespeaker_v2.mlmodelc", "plda-parameters.json"}) {
    EXPECT_TRUE(fetched(fixture.hub().requests(), model)) << model;
  }
  EXPECT_FALSE(fetched(fixture.hub().requests(), "Sortformer"));
  // The live preset's speed on this machine, beside the Nemotron 3 models.
  std::optional<json> speeds;
  // Searches the whole cache; the speed file must sit in the folder named
  // "nemotron-3-diarization".
  for (const auto& entry : fs::recursive_directory_iterator(fixture.scratch() / "data")) {
    if (entry.path().filename() == "live-speed.json") {
      EXPECT_EQ("nemotron-3-diarization", entry.path().parent_path().filename());
      speeds = json::parse(std::ifstream(entry.path()));
    }
  }
  ASSERT_TRUE(speeds.has_value());
  // One measurement, for the "low" preset, with at least one thread and a positive real-time
  // factor.
  ASSERT_EQ(1u, speeds->at("measurements").size()) << speeds->dump();
  const auto& low = speeds->at("measurements")[0];
  EXPECT_EQ("low", low.at("preset"));
  EXPECT_GE(low.at("threads").get<int>(), 1);
  EXPECT_GT(low.at("realTimeFactor").get<double>(), 0.0);

  // From here on, any hub request by the offline runs or the live mode counts as a failure.
  const auto before = fixture.hub().requests().size();
  const auto file = wav("two", concat({tone(8, 1000, 0.1), tone(8, 2000, 0.2)}));
  for (const auto& engine : {"nemotron", "vbx"}) {
    ProcessResult result;
    diarize(file, {"--offline-engine", engine, "--min-on", "0"}, &result);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  }
  // Standard input is closed at once, so live mode starts and ends without audio, having loaded
  // its models.
  const auto live = run({"--stream"});
  EXPECT_EQ(0, live.exitCode) << live.err;
  for (const auto& request : requestsSince(before)) {
    ADD_FAILURE() << "asked the hub for " << request.target;
  }
}

// --engine selects the live engine whose model a warm-up downloads. When the Nemotron 3 models
// cannot load, Sortformer is loaded instead and a line says so.
TEST_F(InputProcessTest, AWarmUpLoadsOnlyTheChosenLiveEngine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string loaded;
    std::vector<std::string> notLoaded;
    bool unavailableLine;
  };
  const Case cases[] = {
      {{"--engine", "lseend"}, "ls_eend_dih3_100ms", {"Sortformer", "Nemotron3"}, false},
      {{"--engine", "Sortformer"}, "Sortformer", {"ls_eend", "Nemotron3"}, false},
      {{"--nemotron-models", (fixture.scratch() / "missing").string()},
       "Sortformer",
       {"ls_eend"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded);
    // Clears the cache so each case's downloads show what its warm-up loaded.
    fs::remove_all(fixture.scratch() / "data");
    const auto before = fixture.hub().requests().size();
    auto arguments = c.arguments;
    // "--warm-up" is put before the case's options.
    arguments.insert(arguments.begin(), "--warm-up");
    const auto result = run(arguments);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    const auto requests = requestsSince(before);
    EXPECT_TRUE(fetched(requests, c.loaded));
    // The segmentation and voiceprint models are downloaded whichever live engine is chosen.
    EXPECT_TRUE(fetched(requests, "Segmentation.mlmodelc"));
    EXPECT_TRUE(fetched(requests, "wespeaker_v2.mlmodelc"));
    for (const auto& other : c.notLoaded) {
      EXPECT_FALSE(fetched(requests, other)) << other;
    }
    EXPECT_EQ(c.unavailableLine,
              result.err.find("[diarizer] Nemotron 3 unavailable (") != std::string::npos)
        << result.err;
  }
}

TEST(InputProcessHubTest, AWarmUpWithoutTheModelsFails) {
  // A hub fixture with no repositories written, so the warm-up finds no models to download.
  voxtrel::testing::LocalHubFixture empty;
  ChildProcess child({MERVANE_DIARIZER_PATH, "--warm-up"}, diarizerEnvironment(empty));
  child.closeInput();
  const auto result = child.finish(kRunDeadline);
  EXPECT_EQ(1, result.exitCode);
  const auto output = json::parse(result.out);
  EXPECT_FALSE(output.value("ok", true));
  // The error text begins "warm-up failed: ", and the exit status is 1.
  EXPECT_TRUE(output.value("error", "").starts_with("warm-up failed: ")) << result.out;
}

}  // namespace
