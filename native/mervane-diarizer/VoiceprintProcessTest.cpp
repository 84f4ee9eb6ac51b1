// Runs the real MervaneDiarizer in its identify and embed modes against the local hub serving the
// voiceprint test networks, with a private model cache, and checks each record and exit status.
// The test embedding network gives a recording's 256-sample periodic mean, so voices that repeat
// a 128-sample pattern embed as that pattern twice over, whatever whole-millisecond span of them
// is taken.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Common/Testing/ChildProcess.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

namespace {

namespace fs = std::filesystem;
using mervane::testing::ProcessResult;
using mervane::testing::runProcess;
using voxtrel::testing::periodicVoice;
using voxtrel::testing::writeWav16;

// Square wave and alternating pattern: orthogonal voices. Multiples of 1/64 survive 16 bits.
std::vector<float> patternA() {
  // The first 64 samples sit at +0.25 and the last 64 at −0.25, so one period of a square wave
  // spans 128 samples.
  std::vector<float> p(128);
  for (std::size_t k = 0; k < p.size(); ++k) {
    p[k] = k < 64 ? 0.25f : -0.25f;
  }
  return p;
}

// Even samples are +0.25 and odd ones −0.25. This sums to zero over either half of patternA, so
// the two patterns, and their doubled embeddings, have a dot product of 0.
std::vector<float> patternB() {
  std::vector<float> p(128);
  for (std::size_t k = 0; k < p.size(); ++k) {
    p[k] = k % 2 == 0 ? 0.25f : -0.25f;
  }
  return p;
}

// The embedding of a voice: its pattern twice over.
std::vector<float> embeddingOf(const std::vector<float>& pattern) {
  // Doubling gives the 256 values the embedding network returns, the length the reference-length
  // errors below expect.
  auto twice = pattern;
  twice.insert(twice.end(), pattern.begin(), pattern.end());
  return twice;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Dumped as a JSON array, the form each reference takes in a --refs file.
std::string jsonOf(const std::vector<float>& values) {
  return nlohmann::json(values).dump();
}

class VoiceprintProcessTest : public ::testing::Test {
 protected:
  // Each test starts with the voiceprint networks served by a local hub of its own.
  VoiceprintProcessTest() { voxtrel::testing::serveVoiceprintNetworks(fixture); }

  // Puts the diarizer binary first and points the registry at the local hub. XDG_DATA_HOME and
  // HOME inside the scratch folder give each test a model cache it can inspect or delete.
  ProcessResult run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), MERVANE_DIARIZER_PATH);
    return runProcess(arguments, {},
                      {{"REGISTRY_URL", fixture.hub().baseURL()},
                       {"XDG_DATA_HOME", (fixture.scratch() / "data").string()},
                       {"HOME", (fixture.scratch() / "home").string()}});
  }

  // Overwrites any earlier file of that name. The case loops rely on this when they reuse c.wav or
  // spans.json.
  fs::path write(const std::string& name, const std::string& text) const {
    const auto path = fixture.scratch() / name;
    std::ofstream(path) << text;
    return path;
  }

  fs::path wav(const std::string& name, const std::vector<float>& samples) const {
    const auto path = fixture.scratch() / name;
    writeWav16(path, samples);
    return path;
  }

  // The tolerance is 1% of the expected value plus 1e-4, so ±0.0026 for ±0.25. The size assertion
  // comes first, so the loop never indexes past `actual`.
  static void expectNear(const std::vector<float>& expected, const nlohmann::json& actual) {
    ASSERT_TRUE(actual.is_array()) << actual.dump();
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Tolerant enough for reduced-precision products when the units allow them.
      ASSERT_NEAR(expected[k], actual[k].get<float>(), 1e-2f * std::abs(expected[k]) + 1e-4f)
          << "value " << k;
    }
  }

  mutable voxtrel::testing::LocalHubFixture fixture;
};

// Every failed embed record starts with these fixed fields and the opening quote of its error
// text. Tests append the message, the closing quote and brace, and the newline.
const std::string kFailedOutputPrefix =
    "{\"ok\":false,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,\"error\":\"";

TEST_F(VoiceprintProcessTest, EmbedGivesTheVoiceprintOfTheClipsFirstTenSeconds) {
  // 10 s of voice A, then 5 s of voice B that the voiceprint never sees.
  const auto clip =
      wav("clip.wav", concat(periodicVoice(patternA(), 10.0), periodicVoice(patternB(), 5.0)));
  const auto result = run({"--embed", clip.string()});

  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  // The prefix fixes the key order of a success record as well as its values.
  const std::string prefix =
      "{\"ok\":true,\"segments\":[],\"speakerCount\":0,\"durationMs\":0,\"embeddings\":{\"clip\":[";
  EXPECT_EQ(prefix, result.out.substr(0, prefix.size()));
  // Exactly one newline: the whole record is a single line that ends the output.
  EXPECT_EQ(1, std::count(result.out.begin(), result.out.end(), '\n'));
  const auto record = nlohmann::json::parse(result.out);
  // The record holds exactly the five keys of the prefix, ok through embeddings.
  EXPECT_EQ(4u, record.size() - 1);  // no error, relabeled or engine
  // If any of B's 5 s had reached the network, the periodic mean would mix B's pattern into these
  // values.
  expectNear(embeddingOf(patternA()), record["embeddings"]["clip"]);
  // The model was cached under the XDG_DATA_HOME that run sets, not in the user's own data folder.
  EXPECT_TRUE(fs::exists(fixture.scratch() /
                         "data/VoxtrelAudio/Models/speaker-diarization/wespeaker_v2.mlmodelc"));
}

TEST_F(VoiceprintProcessTest, EmbedNeedsThreeSecondsOfVoice) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool ok;
  };
  // At 16 kHz, 3 s is 48000 samples. Dropping the last one gives the 47999 case, one sample short.
  auto exactly3s = periodicVoice(patternB(), 3.0);
  auto short3s = exactly3s;
  short3s.pop_back();
  // The silent case has 4 s of samples, yet it expects the same short-clip message.
  const Case cases[] = {
      {"48000 samples", exactly3s, true},
      {"47999 samples", short3s, false},
      {"4 s of silence has no voiceprint", std::vector<float>(64000, 0.0f), false},
  };
  for (const auto& c : cases) {
    // Every case rewrites c.wav, and the record still keys its embedding as "clip".
    const auto result = run({"--embed", wav("c.wav", c.samples).string()});
    if (c.ok) {
      EXPECT_EQ(0, result.exitCode) << c.name << result.out;
      expectNear(embeddingOf(patternB()), nlohmann::json::parse(result.out)["embeddings"]["clip"]);
    } else {
      EXPECT_EQ(1, result.exitCode) << c.name;
      EXPECT_EQ(kFailedOutputPrefix + "clip shorter than 3s\"}\n", result.out) << c.name;
    }
  }
}

TEST_F(VoiceprintProcessTest, EmbedReadsNoMoreOfTheClipThanItsVoiceprintUses) {
  // A minute of voice A on standard input: the voiceprint needs its first 10 s (320 KB), and
  // the rest, 1.6 MB more, is never read.
  const auto clip = wav("long.wav", periodicVoice(patternA(), 60.0));
  std::ifstream in(clip, std::ios::binary);
  // The whole WAV is loaded so it can be fed through standard input.
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Started directly instead of through run so the test can feed standard input piece by piece.
  // The environment is the same as run's.
  mervane::testing::ChildProcess child({MERVANE_DIARIZER_PATH, "--embed", "/dev/stdin"},
                                       {{"REGISTRY_URL", fixture.hub().baseURL()},
                                        {"XDG_DATA_HOME", (fixture.scratch() / "data").string()},
                                        {"HOME", (fixture.scratch() / "home").string()}});
  // The loop stops at the first piece the child does not take. `written` grows only after a write
  // succeeds, so it counts only the bytes the child accepted.
  constexpr std::size_t kPiece = 16384;
  std::size_t written = 0;
  while (written < bytes.size() && child.write(bytes.substr(written, kPiece))) {
    // min keeps the count at the file size when the last piece is shorter than 16384 bytes.
    written = std::min(bytes.size(), written + kPiece);
  }
  // Waits up to 120 s for the child to exit and collects its output.
  const auto result = child.finish(std::chrono::seconds(120));
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  expectNear(embeddingOf(patternA()), nlohmann::json::parse(result.out)["embeddings"]["clip"]);
  // A minute at 16 kHz and 2 bytes per sample is about 1.92 MB. Staying under half shows the input
  // stopped being taken long before its end.
  EXPECT_LT(written, bytes.size() / 2) << "read " << written << " of " << bytes.size() << " bytes";
}

TEST_F(VoiceprintProcessTest, EmbedFailuresNameTheirCause) {
  // A missing input still yields a single failure record. Its error starts with "embed failed: "
  // and names the file.
  const auto missing = run({"--embed", (fixture.scratch() / "none.wav").string()});
  EXPECT_EQ(1, missing.exitCode);
  // 14 is the length of "embed failed: ".
  EXPECT_EQ(kFailedOutputPrefix + "embed failed: ",
            missing.out.substr(0, kFailedOutputPrefix.size() + 14));
  EXPECT_NE(std::string::npos, missing.out.find("none.wav")) << missing.out;

  // Removing both the hub's repository and the cached copy forces a model fetch that cannot
  // succeed.
  fs::remove_all(fixture.repositoryFolder("VoxtrelInference/speaker-diarization-coreml"));
  fs::remove_all(fixture.scratch() / "data");
  const auto noModels = run({"--embed", wav("clip.wav", periodicVoice(patternA(), 4.0)).string()});
  EXPECT_EQ(1, noModels.exitCode);
  // find returning 0 means the record starts with the prefix; the text of the error after it is
  // left open.
  EXPECT_EQ(0u, noModels.out.find(kFailedOutputPrefix + "embed failed: ")) << noModels.out;
  EXPECT_EQ(1, std::count(noModels.out.begin(), noModels.out.end(), '\n'));
}

class IdentifyProcessTest : public VoiceprintProcessTest {
 protected:
  IdentifyProcessTest() {
    // 0 to 4 s voice A, 4 to 8 s voice B.
    recording =
        wav("meeting.wav", concat(periodicVoice(patternA(), 4.0), periodicVoice(patternB(), 4.0)));
    // nearA is A's embedding plus a tenth of B's. The two are orthogonal and of equal length, so
    // its cosine with A is 1/√1.01, a distance of about 0.005.
    std::vector<float> nearA = embeddingOf(patternA());
    const auto b = embeddingOf(patternB());
    for (std::size_t k = 0; k < nearA.size(); ++k) {
      nearA[k] += 0.1f * b[k];
    }
    // refs holds each voice's exact embedding. closeRefs pairs A's embedding with nearA, two
    // references only about 0.005 apart as seen from voice A.
    refs = write("refs.json", "{\"ann\":" + jsonOf(embeddingOf(patternA())) +
                                  ",\"bob\":" + jsonOf(embeddingOf(patternB())) + "}");
    closeRefs = write("close.json", "{\"ann\":" + jsonOf(embeddingOf(patternA())) +
                                        ",\"anna\":" + jsonOf(nearA) + "}");
  }

  // Writes the spans to spans.json and runs identify against `references`, with `extra` appended
  // after the required options.
  ProcessResult identify(const std::string& spans, const fs::path& references,
                         std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments{"--identify", recording.string(),
                                       "--spans",    write("spans.json", spans).string(),
                                       "--refs",     references.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }

  fs::path recording;
  fs::path refs;
  fs::path closeRefs;
};

TEST_F(IdentifyProcessTest, SpansAreLabelledWithTheClearlyClosestReference) {
  struct Case {
    const char* name;
    std::string spans;
    bool closeReferences;
    std::vector<std::string> options;
    std::string labels;
  };
  // The recording lasts 8 s, so the 9000–10000 span lies past its end. The 3000–5000 span holds 1
  // s of each voice. Its embedding mixes A and B about equally and sits near 1 − 1/√2 ≈ 0.29 from
  // both references. With margin −1, only the 0.2 limit keeps it unlabelled.
  const Case cases[] = {
      {"1 s of A, 2 s of B, 0.2 s, past the end, half A half B",
       R"([{"startMs":0,"endMs":1000},{"startMs":4000,"endMs":6000},)"
       R"({"startMs":1000,"endMs":1200},{"startMs":9000,"endMs":10000},)"
       R"({"startMs":3000,"endMs":5000}])",
       false,
       {},
       R"(["ann","bob",null,null,null])"},
      // Without the limit, a margin of -1 would label the half-and-half span too.
      {"--reid-max 0.2 keeps exact matches only",
       R"([{"startMs":0,"endMs":1000},{"startMs":3000,"endMs":5000}])",
       false,
       {"--reid-max", "0.2", "--reid-margin", "-1"},
       R"(["ann",null])"},
      {"two references too close for the default margin",
       R"([{"startMs":0,"endMs":3000}])",
       true,
       {},
       "[null]"},
      {"--reid-margin 0.001 separates them",
       R"([{"startMs":0,"endMs":3000}])",
       true,
       {"--reid-margin", "0.001"},
       R"(["ann"])"},
      {"no spans", "[]", false, {}, "[]"},
  };
  // Voice A is at 0 from ann and about 0.005 from anna. The default margin must exceed that gap
  // for the null case to hold, while 0.001 lets ann win.
  for (const auto& c : cases) {
    const auto result = identify(c.spans, c.closeReferences ? closeRefs : refs, c.options);
    EXPECT_EQ(0, result.exitCode) << c.name << result.err;
    // The whole output is compared: ok and labels only, one label per span in span order, and null
    // where no reference wins.
    EXPECT_EQ("{\"ok\":true,\"labels\":" + c.labels + "}\n", result.out) << c.name;
  }
}

TEST_F(IdentifyProcessTest, BadSpansOrReferencesComeFirstAsAnOutputRecord) {
  // Every case expects this one message, whether an option is missing, its file is unreadable or
  // its JSON has the wrong shape.
  const std::string needs =
      kFailedOutputPrefix + "--identify needs readable --spans and --refs JSON\"}\n";
  const auto goodSpans = write("good.json", R"([{"startMs":0,"endMs":1000}])").string();
  // The cases cover a missing option, unreadable spans, a span without endMs and a reference whose
  // value is not an array.
  const std::vector<std::vector<std::string>> cases{
      {"--identify", recording.string()},
      {"--identify", recording.string(), "--spans", goodSpans},
      {"--identify", recording.string(), "--refs", refs.string()},
      {"--identify", recording.string(), "--spans", "/no/such.json", "--refs", refs.string()},
      {"--identify", recording.string(), "--spans",
       write("bad.json", R"([{"startMs":0}])").string(), "--refs", refs.string()},
      {"--identify", recording.string(), "--spans", goodSpans, "--refs",
       write("badrefs.json", R"({"ann":"x"})").string()},
      // Checked before the recording or the models are touched.
      {"--identify", "/no/such.wav", "--spans", "/no/such.json", "--refs", refs.string()},
  };
  for (const auto& arguments : cases) {
    const auto result = run(arguments);
    // The argument count identifies the failing case in the message.
    EXPECT_EQ(1, result.exitCode) << arguments.size();
    EXPECT_EQ(needs, result.out) << arguments.size();
  }
  // No model folder appears under the data directory, so all these checks ran before any model was
  // fetched.
  EXPECT_FALSE(fs::exists(fixture.scratch() / "data/VoxtrelAudio"));
}

TEST_F(IdentifyProcessTest, AnUnopenableRecordingOrMissingModelsFailTheRun) {
  const auto spans = write("s.json", R"([{"startMs":0,"endMs":1000}])").string();
  // This failure record has empty labels and carries the system's error text together with the
  // file name.
  const auto noRecording = run({"--identify", (fixture.scratch() / "gone.wav").string(), "--spans",
                                spans, "--refs", refs.string()});
  EXPECT_EQ(1, noRecording.exitCode);
  EXPECT_EQ(0u, noRecording.out.find("{\"ok\":false,\"labels\":[],\"error\":\"identify failed: "))
      << noRecording.out;
  EXPECT_NE(std::string::npos, noRecording.out.find("gone.wav: No such file or directory"))
      << noRecording.out;

  fs::remove_all(fixture.repositoryFolder("VoxtrelInference/speaker-diarization-coreml"));
  fs::remove_all(fixture.scratch() / "data");
  const auto noModels =
      run({"--identify", recording.string(), "--spans", spans, "--refs", refs.string()});
  EXPECT_EQ(1, noModels.exitCode);
  EXPECT_EQ(0u, noModels.out.find("{\"ok\":false,\"labels\":[],\"error\":\"identify failed: "))
      << noModels.out;
}

// `recording`'s bytes with the header of a 48 kHz stereo file: the same bytes, read as noise.
std::string asStereoAt48kHz(const fs::path& recording) {
  std::ifstream in(recording, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string fields("\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00", 12);
  // Overwrites offsets 22 to 33, which hold the channel count, sample rate, byte rate and block
  // align in headerFor's layout. The sample bytes after the header stay as they were.
  bytes.replace(22, fields.size(), fields);
  return bytes;
}

TEST_F(IdentifyProcessTest, RecordingsOfAnotherFormAndReferencesOfAnotherLengthAreRefused) {
  const auto spans = write("s.json", R"([{"startMs":0,"endMs":4000}])").string();
  // 64 KiB of repeatable pseudo-random bytes: each byte takes the top 8 bits of a linear
  // congruential state after one step.
  std::string noise(64 * 1024, '\0');
  std::uint32_t state = 1;
  for (auto& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  // None of these three inputs is in the voiceprint form: random bytes, an endless random device,
  // and real samples under a header that declares another layout and rate.
  const std::vector<std::string> recordings{
      write("noise.wav", noise).string(), "/dev/urandom",
      write("stereo.wav", asStereoAt48kHz(recording)).string()};
  for (const auto& file : recordings) {
    SCOPED_TRACE(file);
    const auto result = run({"--identify", file, "--spans", spans, "--refs", refs.string()});
    EXPECT_EQ(1, result.exitCode);
    // Compared as parsed JSON, so key order and the escaping of the path do not matter.
    EXPECT_EQ(nlohmann::json({{"ok", false},
                              {"labels", nlohmann::json::array()},
                              {"error", "identify failed: notVoiceprintWav(\"" + file + "\")"}}),
              nlohmann::json::parse(result.out));
  }
  // Refused before any model is fetched.
  EXPECT_FALSE(fs::exists(fixture.scratch() / "data/VoxtrelAudio"));

  // Each reference must have the network's 256 values. The error names the first offending
  // reference and its count: ann's empty list, or bob's undoubled 128-value pattern.
  const std::pair<std::string, std::string> mismatched[] = {
      {R"({"ann":[],"bob":[0.2]})", R"(referenceLengthMismatch("ann", values: 0, expected: 256))"},
      {"{\"ann\":" + jsonOf(embeddingOf(patternA())) + ",\"bob\":" + jsonOf(patternB()) + "}",
       R"(referenceLengthMismatch("bob", values: 128, expected: 256))"},
  };
  for (const auto& [references, error] : mismatched) {
    SCOPED_TRACE(references);
    const auto result = identify(R"([{"startMs":0,"endMs":4000}])", write("r.json", references));
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ(nlohmann::json({{"ok", false},
                              {"labels", nlohmann::json::array()},
                              {"error", "identify failed: " + error}}),
              nlohmann::json::parse(result.out));
  }
}

}  // namespace
