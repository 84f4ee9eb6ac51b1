// The identify mode's input files and the labelling of spans against references.

#include "IdentifyMode.h"

#include <gtest/gtest.h>

#include "Common/Testing/ScratchFolder.h"
#include "FakeVoiceprinter.h"
#include "IdentifyError.h"
#include "JsonFile.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "WavRecording.h"

namespace mervane::diarizer {
namespace {

using testing::atDistance;
using testing::FakeVoiceprinter;

TEST(IdentifyModeTest, SpansAndReferencesMustBothBeReadableJsonOfTheirShape) {
  const mervane::testing::ScratchFolder folder;
  // Named apart from the loop's "s.json" and "r.json", which each case overwrites, so these files
  // keep their contents for the final check.
  const auto goodSpans = folder.write("spans.json", R"([{"startMs": 0, "endMs": 1000}])");
  const auto goodRefs = folder.write("refs.json", R"({"ann": [1, 0.5]})");
  struct Case {
    const char* name;
    const char* spans;  // null: the option is missing
    const char* refs;
    // True when `readIdentifyInput` returns without throwing `IdentifyInputError`.
    bool readable;
  };
  const Case cases[] = {
      {"both fine", R"([{"startMs": 0, "endMs": 1000, "extra": true}])", R"({"ann": [1, 0.5]})",
       true},
      {"no spans at all", "[]", "{}", true},
      {"spans missing", nullptr, R"({"ann": [1]})", false},
      {"references missing", "[]", nullptr, false},
      {"spans not an array", R"({"startMs": 0, "endMs": 1})", "{}", false},
      {"a span without its end", R"([{"startMs": 0}])", "{}", false},
      {"a fractional time", R"([{"startMs": 0.5, "endMs": 1}])", "{}", false},
      {"a time given as text", R"([{"startMs": "0", "endMs": 1}])", "{}", false},
      {"references not an object", "[]", "[[1, 2]]", false},
      {"a reference of text", "[]", R"({"ann": ["1"]})", false},
      {"a reference too large for a float", "[]", R"({"ann": [1e39]})", false},
      {"not JSON", "[", "{}", false},
  };
  // Only `IdentifyInputError` counts as unreadable; any other exception escapes and fails the
  // test.
  const auto readable = [](const std::vector<std::string>& arguments) {
    try {
      readIdentifyInput(CommandLine(arguments));
      return true;
    } catch (const IdentifyInputError&) {
      return false;
    }
  };
  for (const auto& c : cases) {
    // The recording "r.wav" does not exist, yet the readable cases pass: reading the input depends
    // only on the spans and references options.
    std::vector<std::string> arguments{"MervaneDiarizer", "--identify", "r.wav"};
    if (c.spans) {
      arguments.insert(arguments.end(), {"--spans", folder.write("s.json", c.spans).string()});
    }
    if (c.refs) {
      arguments.insert(arguments.end(), {"--refs", folder.write("r.json", c.refs).string()});
    }
    EXPECT_EQ(c.readable, readable(arguments)) << c.name;
  }
  // This command line has no "--identify" at all, and reading still succeeds.
  const auto input = readIdentifyInput(
      CommandLine({"MervaneDiarizer", "--spans", goodSpans.string(), "--refs", goodRefs.string()}));
  EXPECT_EQ((std::vector<Span>{{0, 1000}}), input.spans);
  EXPECT_EQ((Voiceprints{{"ann", {1.0f, 0.5f}}}), input.references);
}

TEST(IdentifyModeTest, TheReasonNamesTheOptionAndAnEndlessFileIsRefused) {
  const mervane::testing::ScratchFolder folder;
  const auto refs = folder.write("refs.json", R"({"ann": [1]})").string();
  // Spaces fill exactly the limit, so with the brackets the file is two bytes over it. "/dev/zero"
  // has no end, so it must be refused by size rather than by reading it through.
  const auto large = folder.write("large.json", "[" + std::string(kJsonFileMaxBytes, ' ') + "]");
  struct Case {
    std::string spans;
    std::string reason;
  };
  const Case cases[] = {
      {"/no/such.json", "--spans cannot read /no/such.json: No such file or directory"},
      {"/dev/zero", "--spans /dev/zero is larger than 8 MiB"},
      {large.string(), "--spans " + large.string() + " is larger than 8 MiB"},
      {folder.write("s.json", "{}").string(),
       "--spans is not a JSON array of {startMs, endMs} integers"},
  };
  for (const auto& c : cases) {
    try {
      readIdentifyInput(CommandLine({"MervaneDiarizer", "--spans", c.spans, "--refs", refs}));
      // Reached only when a case that must be refused was read.
      ADD_FAILURE() << c.spans;
    } catch (const IdentifyInputError& error) {
      EXPECT_EQ(c.reason, error.what());
    }
  }
}

class IdentifySpansTest : public ::testing::Test {
 protected:
  IdentifySpansTest() {
    // 5 s of 0.1 (80,000 samples), then resized to 112,000 with 0.3 filling the last 2 s.
    std::vector<float> samples(5 * 16000, 0.1f);
    samples.resize(7 * 16000, 0.3f);
    voxtrel::testing::writeWav16(folder.path() / "r.wav", samples);
    // A voice is registered only for the 0.1 level; the 5000–7000 ms case below, over the 0.3
    // samples, expects null.
    voiceprinter.add(0.1f, {1.0f, 0.0f});
  }

  std::vector<std::optional<std::string>> identify(std::vector<Span> spans, Voiceprints references,
                                                   float limit = 0.8f, float margin = 0.05f) {
    const WavRecording wav(folder.path() / "r.wav");
    return identifySpans(wav, {std::move(spans), std::move(references)}, voiceprinter, limit,
                         margin);
  }

  mervane::testing::ScratchFolder folder;
  FakeVoiceprinter voiceprinter;
};

TEST_F(IdentifySpansTest, ShortSpansAreRepeatedAndTooShortOnesAreNull) {
  const auto labels = identify({{0, 1000}, {1000, 3000}, {0, 299}, {3000, 3300}, {20000, 30000}},
                               {{"ann", atDistance(0.5f)}});
  EXPECT_EQ(
      (std::vector<std::optional<std::string>>{"ann", "ann", std::nullopt, "ann", std::nullopt}),
      labels);
  // 1 s three times, 2 s twice, 0.3 s ten times; nothing for 0.299 s or past the end.
  EXPECT_EQ((std::vector<std::size_t>{48000, 64000, 48000}), voiceprinter.callSizes());
}

TEST_F(IdentifySpansTest, MarginsLimitsAndMissingVoices) {
  struct Case {
    const char* name;
    Span span;
    Voiceprints references;
    float limit;
    std::optional<std::string> expected;
  };
  // With a margin of 0.05: 0.5 vs 0.52 are only 0.02 apart, so null; 0.5 vs 0.6 are 0.1 apart, so
  // the nearer "bob" wins even though it is listed second.
  const Case cases[] = {
      {"single reference at 0.5", {0, 1000}, {{"ann", atDistance(0.5f)}}, 0.8f, "ann"},
      {"0.5 and 0.52",
       {0, 1000},
       {{"ann", atDistance(0.5f)}, {"bob", atDistance(0.52f, -1)}},
       0.8f,
       std::nullopt},
      {"0.5 and 0.6",
       {0, 1000},
       {{"ann", atDistance(0.6f)}, {"bob", atDistance(0.5f, -1)}},
       0.8f,
       "bob"},
      {"beyond a limit of 0.4", {0, 1000}, {{"ann", atDistance(0.5f)}}, 0.4f, std::nullopt},
      {"no references", {0, 1000}, {}, 0.8f, std::nullopt},
      {"no voice in the span", {5000, 7000}, {{"ann", atDistance(0.5f)}}, 0.8f, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::vector<std::optional<std::string>>{c.expected},
              identify({c.span}, c.references, c.limit))
        << c.name;
  }
}

TEST_F(IdentifySpansTest, ALongSpanIsReadOnlyAsFarAsAVoiceUsesAndReferencesMustMatchItsLength) {
  // An hour-long span over 12 s: only the 10 s a voice is made of are read.
  voxtrel::testing::writeWav16(folder.path() / "long.wav", std::vector<float>(12 * 16000, 0.1f));
  const WavRecording wav(folder.path() / "long.wav");
  EXPECT_EQ(
      std::vector<std::optional<std::string>>{"ann"},
      identifySpans(wav, {{{0, 3600000}}, {{"ann", atDistance(0.5f)}}}, voiceprinter, 0.8f, 0.05f));
  EXPECT_EQ((std::vector<std::size_t>{160000}), voiceprinter.callSizes());

  // The first set has no reference of the voice's length. The second has one matching reference
  // beside a short one, and still throws: any mismatching reference is enough.
  for (const auto& references : {Voiceprints{{"ann", {}}, {"bob", {0.2f}}},
                                 Voiceprints{{"ann", atDistance(0.5f)}, {"bob", {1.0f}}}}) {
    try {
      identify({{0, 1000}}, references);
      ADD_FAILURE() << "no error";
    } catch (const IdentifyError& error) {
      EXPECT_EQ(IdentifyErrorCase::referenceLengthMismatch, error.code());
    }
  }
}

TEST_F(IdentifySpansTest, AnUnreadableSpanIsNullAndTheOthersGoOn) {
  // A folder cannot be read as audio, so each span is null on its own and the voiceprinter is
  // never called.
  const WavRecording directory(folder.path());
  const auto labels = identifySpans(directory, {{{0, 1000}, {0, 2000}}, {{"ann", {1.0f, 0.0f}}}},
                                    voiceprinter, 0.8f, 0.05f);
  EXPECT_EQ((std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}), labels);
  EXPECT_TRUE(voiceprinter.calls.empty());
}

}  // namespace
}  // namespace mervane::diarizer
