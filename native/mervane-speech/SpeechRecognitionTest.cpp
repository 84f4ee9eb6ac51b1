// Real recognition through the real binary: sentences spoken by flite are streamed to the bridge
// and the transcript events are checked against the words and the protocol's rules.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "SpeechTestSupport.h"

namespace {

using mervane::speech::testing::BridgeClient;
using mervane::speech::testing::defaultModelInstalled;
using mervane::speech::testing::silence;
using mervane::speech::testing::synthesize;
using nlohmann::json;

// A sentence counts as heard when at least 4 of its 5 content words appear in the transcript.
struct Sentence {
  std::string text;
  std::vector<std::string> contentWords;
};

const std::vector<Sentence> kSentences = {
    {"Please schedule the budget meeting for next Tuesday morning.",
     {"budget", "meeting", "next", "tuesday", "morning"}},
    {"The weather in the mountains was cold and windy yesterday.",
     {"weather", "mountains", "cold", "windy", "yesterday"}},
    {"Remember to send the invoice to the new customer.",
     {"remember", "send", "invoice", "new", "customer"}},
};

// At the 16000 Hz rate used below for the stream length, each block is 100 ms of audio.
constexpr std::size_t kBlockSamples = 1600;
constexpr double kGapSeconds = 1.0;

// Matching is exact. Transcript words must already be lowercase and free of punctuation to match
// the content words.
std::set<std::string> wordsOf(const std::string& text) {
  std::istringstream stream(text);
  std::set<std::string> words;
  for (std::string word; stream >> word;) {
    words.insert(word);
  }
  return words;
}

// Word order is not checked, and words may come from any part of the transcript.
void expectSentencesHeard(const std::string& transcript) {
  const auto heard = wordsOf(transcript);
  for (const auto& sentence : kSentences) {
    int found = 0;
    for (const auto& word : sentence.contentWords) {
      found += heard.count(word) ? 1 : 0;
    }
    EXPECT_GE(found, 4) << sentence.text << " / heard: " << transcript;
  }
}

// A guard against a hung bridge, not a speed check: decoding is far slower on a loaded machine.
constexpr std::chrono::seconds kDecodeDeadline{180};

class SpeechRecognitionTest : public ::testing::Test {
 protected:
  // Synthesizes once per suite and keeps the result on the heap across tests. If any sentence
  // fails, the list is cleared so that SetUp skips every test.
  static void SetUpTestSuite() {
    speech_ = new std::vector<std::vector<float>>();
    for (const auto& sentence : kSentences) {
      auto samples = synthesize(sentence.text);
      if (!samples) {
        speech_->clear();
        return;
      }
      speech_->push_back(std::move(*samples));
    }
  }
  static void TearDownTestSuite() {
    delete speech_;
    speech_ = nullptr;
  }

  // A missing model is reported ahead of missing speech.
  void SetUp() override {
    if (!defaultModelInstalled()) {
      GTEST_SKIP() << "the recogniser's US English model is not installed";
    }
    if (speech_->empty()) {
      GTEST_SKIP() << "flite and sox could not make the test speech";
    }
  }

  // One sentence followed by a pause, so that the recogniser closes its utterance.
  static std::vector<float> spoken(std::size_t index) {
    // Copies the cached samples so the pause is not appended to the shared copy.
    auto samples = (*speech_)[index];
    const auto gap = silence(kGapSeconds);
    samples.insert(samples.end(), gap.begin(), gap.end());
    return samples;
  }

  static std::vector<std::vector<float>>* speech_;
};

std::vector<std::vector<float>>* SpeechRecognitionTest::speech_ = nullptr;

TEST_F(SpeechRecognitionTest, AnalyzerEngineTranscribesWhileAudioStreamsIn) {
  BridgeClient bridge;
  bridge.send({{"type", "start-stream"}});
  ASSERT_EQ((json{{"type", "ready"}, {"engine", "analyzer"}}), bridge.next());

  // One second of leading silence is later checked against the first event's startTime, allowing
  // 0.1 s of slack.
  const auto lead = silence(kGapSeconds);
  bridge.appendAudio(lead, kBlockSamples);
  const auto first = spoken(0);
  bridge.appendAudio(first, kBlockSamples);
  // Results come while the stream is still open, not only after "stop-stream".
  std::vector<json> events;
  auto firstUpdate = bridge.next();
  ASSERT_TRUE(firstUpdate.has_value());
  ASSERT_EQ("update", firstUpdate->value("type", ""));
  events.push_back(*firstUpdate);

  // The declared rate is ignored: these samples are still taken as 16 kHz.
  const auto second = spoken(1);
  bridge.appendAudio(second, kBlockSamples, 48000.0);
  const auto third = spoken(2);
  bridge.appendAudio(third, kBlockSamples);
  bridge.send({{"type", "stop-stream"}});
  const auto rest = bridge.until("stopped", kDecodeDeadline);
  events.insert(events.end(), rest.begin(), rest.end());
  ASSERT_EQ("stopped", events.back().value("type", ""));

  // The stream length uses 16 kHz even for the block declared as 48 kHz. End times may exceed it
  // by up to 0.05 s.
  const double streamSeconds =
      static_cast<double>(lead.size() + first.size() + second.size() + third.size()) / 16000.0;
  std::string committed;
  double lastEnd = 0.0;
  int finals = 0;
  // Every event but the last must be an update. The last one is "stopped".
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& event = events[i];
    ASSERT_EQ("update", event.value("type", "")) << event;
    const std::string final = event.at("final");
    const std::string interim = event.at("interim");
    const std::string combined = event.at("combined");
    const std::string segment = event.at("segment");
    EXPECT_FALSE(segment.empty()) << event;
    if (event.at("isFinal")) {
      ++finals;
      // With committed "please schedule" and segment "the budget", final must be "please schedule
      // the budget".
      EXPECT_EQ(committed.empty() ? segment : committed + " " + segment, final) << event;
      EXPECT_EQ("", interim) << event;
      EXPECT_EQ(final, combined) << event;
      committed = final;
      // Utterances follow one another in the stream's audio.
      const double start = event.at("startTime");
      const double end = event.at("endTime");
      EXPECT_GE(start, lastEnd) << event;
      EXPECT_GT(end, start) << event;
      EXPECT_LE(end, streamSeconds + 0.05) << event;
      lastEnd = end;
    } else {
      // An interim update leaves the committed text unchanged and shows its segment as the tail.
      EXPECT_EQ(committed, final) << event;
      EXPECT_EQ(segment, interim) << event;
      EXPECT_EQ(committed.empty() ? interim : committed + " " + interim, combined) << event;
      if (event.contains("startTime")) {
        EXPECT_GE(event.at("startTime").get<double>(), lastEnd) << event;
      }
    }
  }
  // There is at least one final result per sentence.
  EXPECT_GE(finals, static_cast<int>(kSentences.size()));
  EXPECT_GE(events.front().value("startTime", 0.0), kGapSeconds - 0.1);
  // The text of "stopped" is the last committed transcript.
  EXPECT_EQ(committed, events.back().at("text"));
  expectSentencesHeard(events.back().at("text"));
  // The bridge process must exit with status 0 once the client closes it.
  EXPECT_EQ(0, bridge.finish().exitCode);
}

TEST_F(SpeechRecognitionTest, ClassicEngineReportsTheWholeTranscriptAndStopsWithItsFinalResult) {
  // The environment variable selects the classic engine, and "ready" names it "sf".
  BridgeClient bridge(std::map<std::string, std::string>{{"MERVANE_SPEECH_ENGINE", "sf"}});
  bridge.send({{"type", "start-stream"}});
  ASSERT_EQ((json{{"type", "ready"}, {"engine", "sf"}}), bridge.next());
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    bridge.appendAudio(spoken(i), kBlockSamples);
  }
  bridge.send({{"type", "stop-stream"}});
  const auto events = bridge.until("stopped", kDecodeDeadline);
  // At least two updates must come before "stopped".
  ASSERT_GE(events.size(), 3u);
  ASSERT_EQ("stopped", events.back().value("type", ""));

  // The update just before "stopped" is the only one marked final.
  const auto& last = events[events.size() - 2];
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& event = events[i];
    ASSERT_EQ("update", event.value("type", "")) << event;
    // Segment and timing fields appear only on the analyzer engine.
    for (const char* analyzerOnly : {"segment", "startTime", "endTime"}) {
      EXPECT_FALSE(event.contains(analyzerOnly)) << event;
    }
    // Nothing is committed before the audio ends, so the tail is the whole transcript.
    EXPECT_EQ(&event == &last, event.at("isFinal").get<bool>()) << event;
    if (&event != &last) {
      EXPECT_EQ("", event.at("final")) << event;
      EXPECT_EQ(event.at("combined"), event.at("interim")) << event;
    }
  }
  // The final update's text is the whole transcript and matches the text of "stopped".
  EXPECT_EQ(last.at("final"), last.at("combined"));
  EXPECT_EQ("", last.at("interim"));
  EXPECT_EQ(last.at("final"), events.back().at("text"));
  expectSentencesHeard(events.back().at("text"));
  EXPECT_EQ(0, bridge.finish().exitCode);
}

}  // namespace
